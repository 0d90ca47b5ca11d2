#pragma once
// The Agent's side of the directory syncs a client's corvsync runs against
// the Agent's machine: it takes the client's "sync_" messages and answers as
// a sync target in the Agent's directory (the one FileServe serves), walking
// it, creating and removing what the run asks for. The file contents of a
// sync move as ordinary file offers, which FileServe takes once the
// directories asked for before them exist (pendingDirectoryWork).
//
// The target is the product's directory sync service with the Agent's
// directory as its only root: this is a test machine, and what is tested
// through it is the client's side.

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "async/event.hpp"
#include "errors/error.hpp"
#include "protocol/message.hpp"

namespace corv::dirsync {
class Service;
}

namespace corv::testpeer {

class ToolsLink;

class SyncServer {
  public:
    SyncServer(std::string dir, bool allowDelete);
    ~SyncServer();
    SyncServer(const SyncServer&) = delete;
    SyncServer& operator=(const SyncServer&) = delete;

    static bool wants(std::string_view type) { return type.starts_with("sync_"); }
    // Takes a client's sync message; false when it was none of the target's.
    bool handle(const protocol::Message& m);
    // Fires once the directory creation asked for so far is done; nullptr
    // when none is pending.
    std::shared_ptr<async::Event> pendingDirectoryWork();

    // The Relay's way to the tools connection; none detaches.
    void attach(ToolsLink* link);

    // Changes the "entries" of every manifest block from now on before it
    // goes out, the way a target that lies about its tree would; none sends
    // them as walked.
    using EntriesRewrite = std::function<void(protocol::Value& entries)>;
    void rewriteManifests(EntriesRewrite rewrite);

  private:
    Status send(const protocol::Message& m);

    std::shared_mutex linkMu_;  // shared while sending, exclusive to change
    ToolsLink* link_ = nullptr;
    std::mutex rewriteMu_;
    EntriesRewrite rewrite_;
    std::unique_ptr<dirsync::Service> service_;  // last: its work ends first
};

}  // namespace corv::testpeer
