// Read first by every C++ file of the GCC AddressSanitizer build (see
// sanitize.cmake). There GCC 12 reports -Wmaybe-uninitialized inside <regex>'s
// own automaton (std::__detail::_State moved through its std::function
// member): the instrumented code hides the initialisation from the optimiser,
// and the plain build of the same code is silent. Including <regex> under this
// pragma confines the silence to the standard headers it brings in; our own
// code keeps the warning.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
