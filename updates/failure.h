// How the update client fails: a French sentence for the player, and for a
// request to the service, the server it concerns (TransferError).
#pragma once

#include "updater.h"

namespace kes::updates::detail {

// Throws the client's exception, carrying a message for the player.
[[noreturn]] void fail(std::string const& message);
// The same for a request to the service that failed (see TransferError).
[[noreturn]] void failTransfer(std::string const& message, std::string const& host, bool unreachable);

} // namespace kes::updates::detail
