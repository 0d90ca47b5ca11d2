#pragma once
// The directory sync service of one tools connection. As a target it walks
// a directory the peer asked for inside the allowed roots, sends the
// manifest in blocks, creates the directories and removes the entries the
// peer asks for (deletion only when the policy allows it, and only of what
// it listed or created), and reports the end. File contents never travel in
// sync messages: the initiator moves each file as a file transfer, which
// waits for pending directory creation through PendingDirectoryWork.
//
// Handle never touches the file system and never waits: the work of one
// request id runs on its own chain, in arrival order; sync_cancel and the
// delivery of replies to this machine's own runs happen at once. Close
// waits for every queued piece of work.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "async/chains.hpp"
#include "async/channel.hpp"
#include "async/event.hpp"
#include "async/taskset.hpp"
#include "dirsync/dirsync.hpp"
#include "errors/error.hpp"
#include "protocol/message.hpp"

namespace corv::dirsync {

// Sends one control message on the tools connection.
using Sender = std::function<Status(const protocol::Message& message)>;
// The file transfer a run moves each file with: (token, request id, file
// request, progress) to the final "file_complete" or "file_error".
using FileTransfer = std::function<protocol::Message(
    const async::Token& token, const std::string& id, protocol::Message request,
    std::function<void(int64_t done, int64_t total)> progress)>;
// Receives the "sync_progress" records of a run, possibly from several
// tasks at once.
using Progress = std::function<void(const protocol::Message& record)>;

// The counters of one run of this machine's own.
struct Totals {
    int64_t FilesSent = 0;
    int64_t FilesSkipped = 0;
    int64_t FilesFailed = 0;
    int64_t FilesDeleted = 0;
    int64_t DirsCreated = 0;
    int64_t BytesSent = 0;
};

// Target sessions open at once; a further sync_start is "busy".
inline constexpr size_t kMaxSessions = 2;
// Manifest, mkdir and delete blocks hold at most this many elements.
inline constexpr size_t kBlockEntries = 512;
// A manifest block closes before its estimated size passes this: each entry
// counts its path, its digest and 80 bytes for the rest.
inline constexpr size_t kBlockBytes = 0x60000;
inline constexpr size_t kBlockEntryOverhead = 80;
// Replies buffered for one run of this machine's own.
inline constexpr size_t kLocalQueue = 1024;
// Files in transfer at once per run.
inline constexpr size_t kTransferWorkers = 4;
// How long an aborted run waits for the target's last word.
inline constexpr std::chrono::seconds kAbortWait{5};

// Whether `id` is a UUID in lower case: 36 characters, "-" at 8, 13, 18 and
// 23, lower-case hex digits elsewhere.
bool lowercaseUUID(std::string_view id);

class Service {
  public:
    // Roots are made absolute and cleaned; those that cannot be are
    // dropped, and with none left the home directory is the only root.
    Service(Sender send, std::vector<std::string> roots, bool allowDelete);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // True when the message was this service's.
    bool Handle(const protocol::Message& message);
    // Fires once the directory creation pending now has ended; nullptr when
    // none is pending. The file service waits for it before an offer.
    std::shared_ptr<async::Event> PendingDirectoryWork();
    // Ends every target session at once, without a word to the peer.
    void Offline();
    // Offline, then waits until every queued piece of work has ended. Runs
    // of this machine's own stop waiting for the target.
    void Close();

    const std::vector<std::string>& roots() const { return roots_; }

    // The initiator: this machine starts the sync.

    void SetFiles(FileTransfer files);
    // Runs one sync of the local directory with one on the Agent's machine
    // and returns its result: a "sync_complete" (a dry run's lists the plan)
    // or a "sync_error". Blocks until done; the token and the request's
    // "timeout_ms" bound the whole run, the local walk included. A run that
    // ends without the target's last word tells it "sync_cancel".
    protocol::Message RunLocal(const async::Token& token, const std::string& id,
                               const protocol::Message& request, const Progress& progress);
    // Tells the target that the run `id` is cancelled; the caller ends the
    // run itself through the token it gave RunLocal.
    void CancelLocal(const std::string& id);

  private:
    struct session;
    struct run;
    using Replies = async::Channel<protocol::Message>;

    Status emit(const protocol::Message& message);
    bool deliver(const std::string& id, const protocol::Message& message);
    void enqueue(const std::string& id, std::function<void()> work);
    std::shared_ptr<async::Event> registerPendingMkdir();

    void onStart(const protocol::Message& m);
    void onMkdir(const std::string& id, const protocol::Message& m);
    void onDelete(const std::string& id, const protocol::Message& m);
    void onFinish(const std::string& id);
    // Ends the session with one "sync_error", unless it has ended already.
    void failSession(const std::string& id, std::string_view code, std::string_view message);
    // The peer's sync_cancel: ends the session, or the sync_start still
    // queued for the id, which then answers "cancelled".
    void cancelSession(const std::string& id);
    // One queued sync_start of the id has run (or never will).
    void startRan(const std::string& id);
    void refuse(const std::string& id, std::string_view code, std::string_view message);
    Status sendManifest(const std::shared_ptr<session>& s, const Manifest& manifest);
    std::shared_ptr<session> find(const std::string& id);
    // Ends every session without a word; mu_ is held.
    void dropSessionsLocked();

    protocol::Message runLocal(run& r);
    // Everything after sync_start went out, up to the run's result.
    protocol::Message withTarget(run& r);
    Result<Manifest> collectManifest(run& r);
    Status createDirs(run& r);
    void transfer(run& r);
    Status applyDeletes(run& r);
    // Tells the target to end its session for the run; no answer awaited.
    void cancelTarget(run& r);
    void abort(run& r);
    Status sendBlocks(run& r, std::string_view type, std::string_view key,
                      const std::vector<protocol::Value>& items);

    mutable std::mutex mu_;  // never held with mkdirMu_, nor while sending or on the disk
    Sender send_;
    std::vector<std::string> roots_;
    bool allowDelete_;
    size_t maxEntries_ = kMaxEntries;
    std::map<std::string, std::shared_ptr<session>> sessions_;
    // sync_starts queued and not yet run, per id, and the ids among them
    // that a sync_cancel overtook.
    std::map<std::string, size_t> startsQueued_;
    std::set<std::string> cancelledEarly_;
    std::map<std::string, std::shared_ptr<Replies>> local_;
    std::map<std::string, bool> localFailed_;
    FileTransfer files_;
    bool closed_ = false;

    std::mutex mkdirMu_;
    std::vector<std::shared_ptr<async::Event>> pendingMkdir_;

    // The chains outlive the task set, whose tasks end by updating them.
    async::Chains chains_{tasks_};
    async::TaskSet tasks_;  // joined by Close, before the tables go
};

}  // namespace corv::dirsync
