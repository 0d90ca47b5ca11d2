#pragma once
// File transfer for the remote tools: the paired Agent pushes files into and
// pulls files out of the allowed roots of this machine. Every path is
// resolved under its root through a platform::Dir, so no step follows a link
// or leaves the root; a pushed file is written to a temporary file beside
// its target and put in place only after its size and SHA-256 matched.
//
// Handle never blocks: offers are prepared by up to eight workers, the work
// of one request id runs in arrival order on its chain, and the bytes move
// on the data streams' own tasks (Receive) and on one sending task per pull.
// Close ends every transfer; the destructor also joins the service's tasks.
//
// The same service starts transfers the other way for the local tools
// (StartLocal): it offers a local file to the Agent or asks for one of the
// Agent's, on the caller's task, and the Agent's answers for such a request
// go to a small queue of its own instead of the serving side.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "async/chains.hpp"
#include "async/channel.hpp"
#include "async/event.hpp"
#include "async/taskset.hpp"
#include "datastream/datastream.hpp"
#include "errors/error.hpp"
#include "platform/dir.hpp"
#include "protocol/cvds.hpp"
#include "protocol/message.hpp"

namespace corv::file {

namespace detail {
struct secureTarget;
}

// Every confinement check fails with this error.
inline const Kind kUnsafePath{"unsafe file path"};

// Permission bits a peer may set on what it makes here, files and
// directories alike. Set-user-id and set-group-id stay off, so that nothing
// a peer sends runs with another identity than the caller's, and so does the
// sticky bit, which no walk of ours ever reports.
inline constexpr uint32_t kPeerModeMask = 0777;

// Sends one control message on the tools connection.
using SendFunc = std::function<Status(const protocol::Message& message)>;
// A signal that fires once the directory work pending at the time of the
// call has finished, or nullptr when none is pending.
using DirectoryBarrier = std::function<std::shared_ptr<async::Event>()>;

// Offers prepared at once; a further one is answered "busy".
inline constexpr size_t kOfferWorkers = 8;
// Answers a local request keeps until it reads them; more are dropped, since
// the connection's task that hands them in must never wait.
inline constexpr size_t kLocalReplies = 4;
// The whole of a local transfer when the request sets no usable limit.
inline constexpr auto kLocalTimeout = std::chrono::minutes(5);

// Bytes done of the total of a local transfer.
using Progress = std::function<void(int64_t done, int64_t total)>;

// Where a path lies: its root, the path cleaned, and the part below the root
// with "/" separators ("." for the root itself).
struct Rooted {
    std::string root;
    std::string path;
    std::string rel;
};
// The first root, in order, that holds the absolute `path` by name.
Result<Rooted> RootedPath(const std::vector<std::string>& roots, std::string_view path);

class Service {
  public:
    // `roots` are absolute; `max` bounds every file in bytes.
    Service(SendFunc send, std::vector<std::string> roots, int64_t max);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // The data stream manager that carries the bytes; set before the first
    // message arrives and kept alive as long as this service.
    void SetData(datastream::Manager* data);
    void SetDirectoryBarrier(DirectoryBarrier barrier);

    // True for the file transfer messages, whatever becomes of them.
    bool Handle(const protocol::Message& message);
    // The receiver of the data stream manager: one pushed file.
    Status Receive(const protocol::CVDSHeader& header, datastream::ExactReader& reader);
    // Runs one local request to its end on the caller's task: "direction"
    // "push" sends the file "local_path" to the Agent's "path", "pull"
    // fetches it from there into "local_path"; "timeout_ms" bounds it all
    // and every other member goes to the Agent in the offer. With a
    // "local_root", "local_path" is a "/"-separated name below that
    // directory, and no link along the name is followed (a sync's names come
    // from the peer); neither goes to the Agent. Returns the
    // final "file_complete" or "file_error". Ending `token` cancels the
    // transfer on both sides. `progress` may be empty.
    protocol::Message StartLocal(const async::Token& token, const std::string& id,
                                 protocol::Message request, Progress progress);
    // For tests: called by Receive once a file's bytes and digest are
    // checked, just before the commit, so that a test can order a cancel
    // against it.
    using CommitHook = std::function<void(const std::string& id)>;
    void SetCommitHook(CommitHook hook);
    // Ends every transfer without waiting for the tasks.
    void Close();
    // Closes, then waits until every task and every StartLocal call has
    // ended. A pull's sending task uses the data stream manager, so the
    // manager may go only after this.
    void Wait();

  private:
    // Where a received file stands.
    enum class Stage {
        Waiting,     // announced; no stream has reached it yet
        Receiving,   // a Receive writes the temporary file
        Cancelled,   // cancelled while received: its Receive removes the file
        Committing,  // checked and being put in place; a cancel no longer stops it
        Ended,       // out of the tables
    };
    struct receiver;
    using replyQueue = async::Channel<protocol::Message>;
    struct localRun;
    // What a local pull receives into, from the Agent's accept.
    struct localTarget {
        std::string root;  // "local_root", or empty
        std::string path;
        int64_t size = 0;
        std::string sha;
        int64_t mode = 0;
        int64_t mtimeMs = 0;
        bool overwrite = false;
    };

    void offer(const protocol::Message& message);
    void prepare(const std::string& id, const protocol::Message& message);
    void pull(const std::string& id, const protocol::Message& message);
    void cancel(const std::string& id);
    // A receiver for `target`; `mode` keeps only the bits a peer may set.
    std::shared_ptr<receiver> newReceiver(const std::string& id, detail::secureTarget&& target,
                                          std::string sha, int64_t size, int64_t mode,
                                          int64_t mtimeMs, bool overwrite);
    // Records a receiver unless the service closed or its id or final path
    // is taken; the caller then still owns its temporary file.
    bool enlist(const std::shared_ptr<receiver>& r);
    // Hands a message to the local request of its id, if one waits.
    bool toLocal(const std::string& id, const protocol::Message& message);

    Status sendDirect(const protocol::Message& message);
    protocol::Message localPush(const localRun& run, protocol::Message& request);
    protocol::Message localPull(const localRun& run, protocol::Message& request);
    Status prepareLocal(const std::string& id, const localTarget& target);
    // The next answer, or the error that the end of the run's time or of
    // its caller makes; a cancelled or timed-out answer ends the transfer
    // on both sides.
    protocol::Message waitLocal(const localRun& run);
    // The answer for a request whose token ended: the connection closed, the
    // caller cancelled or the time limit passed.
    protocol::Message stopped(const localRun& run);
    void endLocal(const localRun& run, const protocol::Message& reply);
    void failure(const std::string& id, std::string_view code, std::string_view message);
    // Ends a receive that Receive holds: the temporary file goes, then the
    // receiver; the peer is told unless the transfer was cancelled.
    Status failReceive(const std::shared_ptr<receiver>& r, std::string_view code);
    // Takes the receiver out of the tables and returns the stage it was in;
    // forget expects mu_ held.
    Stage release(const std::shared_ptr<receiver>& r);
    Stage forget(const std::shared_ptr<receiver>& r);
    // Cancels a receiver: one no stream has reached yet goes at once with its
    // temporary file; one being received is marked for its Receive to clean
    // up; one whose commit began is left to finish.
    void abandon(const std::shared_ptr<receiver>& r);
    bool closed() const;

    SendFunc send_;
    std::vector<std::string> roots_;
    int64_t max_;
    datastream::Manager* data_ = nullptr;

    mutable std::mutex mu_;
    std::map<std::string, std::shared_ptr<receiver>> recv_;
    std::map<std::string, std::shared_ptr<async::CancelSource>> active_;  // pulls being sent
    std::set<std::string> targets_;  // final paths being written
    DirectoryBarrier dirBarrier_;
    CommitHook commitHook_;
    // A local request under way: where its answers go, and the end of its
    // time, which Close brings forward.
    struct localEntry {
        std::shared_ptr<replyQueue> replies;
        const async::CancelSource* limit;
    };
    std::map<std::string, localEntry> local_;
    std::condition_variable localIdle_;  // local_ became empty
    size_t offerSlots_ = kOfferWorkers;
    bool closed_ = false;

    // The work of one request id, in arrival order; the chains outlive the
    // task set, whose tasks end by updating them.
    async::Chains chains_{tasks_};
    async::TaskSet tasks_;  // last: joined before the tables go
};

}  // namespace corv::file
