// The local update service and the publishing tool as tests run them:
// kestrane_service on a fresh root, on a port the system picks (--port 0),
// and kestrane_publish turning a build folder into a release in that root.
#pragma once

#include "process.h"
#include "updater.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kes::test {

// kestrane_publish --root ROOT --source SOURCE --commit COMMIT OPTIONS...
ProcessResult publishFolder(std::filesystem::path const& root, std::filesystem::path const& source,
                            std::string const& commit, std::vector<std::string> const& options = {});
// kestrane_publish ARGUMENTS..., for its other modes (--new-key).
ProcessResult runPublisher(std::vector<std::string> const& arguments);

class Service {
public:
    // A fresh ROOT with empty current/ and objects/; nothing runs yet.
    Service();
    Service(Service const&) = delete;
    Service& operator=(Service const&) = delete;

    // kestrane_service --root ROOT --port 0 OPTIONS..., once it listens; its
    // output goes to DIR/out and DIR/err. Throws when it ends first.
    void start(std::vector<std::string> const& options = {});
    // The running service; killed at destruction if still running.
    Child& child() { return process_->child(); }

    // Publishes `source` as the component's release with releaseCommit and
    // returns the manifest the service now serves; throws with the tool's
    // message when it refuses.
    updates::Json publish(std::filesystem::path const& source,
                          updates::Component component = updates::Component::game);

    TempDir dir;  // the root, the service's output, and room for the test's own files
    std::filesystem::path root = dir / "root";
    std::string url;  // http://127.0.0.1:PORT/kestrane-desktop, once started
    int port = 0;

private:
    std::unique_ptr<ListeningProcess> process_;
};

} // namespace kes::test
