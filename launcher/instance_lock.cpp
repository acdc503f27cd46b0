#include "instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace kes {

namespace {

[[noreturn]] void fail(std::string const& message) { throw std::runtime_error(message); }

} // namespace

InstanceLock::InstanceLock(std::filesystem::path const& file)
    : descriptor(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600)) {
    if (descriptor.get() < 0) {
        // Nobody holds it: saying another launcher is open would send the player the wrong way.
        int const error = errno;
        if (error == EROFS || error == EACCES || error == EPERM)
            fail("Dossier du lanceur en lecture seule : " + file.parent_path().string());
        fail("Verrou du lanceur inutilisable : " + file.string());
    }
    if (::flock(descriptor.get(), LOCK_EX | LOCK_NB) != 0) fail("Un autre lanceur est déjà ouvert.");
}

} // namespace kes
