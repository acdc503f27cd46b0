/*
 * Defines the instances json.h declares `extern`, by leaving the macro's argument empty.
 */
#include "json.h"

KES_JSON_INSTANCES()
