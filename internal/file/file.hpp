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

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "async/event.hpp"
#include "async/taskset.hpp"
#include "datastream/datastream.hpp"
#include "errors/error.hpp"
#include "platform/dir.hpp"
#include "protocol/cvds.hpp"
#include "protocol/message.hpp"

namespace corv::file {

// Every confinement check fails with this error.
inline const Kind kUnsafePath{"unsafe file path"};

// Sends one control message on the tools connection.
using SendFunc = std::function<Status(const protocol::Message& message)>;
// A signal that fires once the directory work pending at the time of the
// call has finished, or nullptr when none is pending.
using DirectoryBarrier = std::function<std::shared_ptr<async::Event>()>;

// Offers prepared at once; a further one is answered "busy".
inline constexpr size_t kOfferWorkers = 8;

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
    // Ends every transfer without waiting for the tasks.
    void Close();
    // Closes, then waits until every task has ended. A pull's sending task
    // uses the data stream manager, so the manager may go only after this.
    void Wait();

  private:
    struct receiver;

    void queueOnChain(const std::string& id, std::function<void()> work);
    void offer(const protocol::Message& message);
    void prepare(const std::string& id, const protocol::Message& message);
    void pull(const std::string& id, const protocol::Message& message);
    void cancel(const std::string& id);
    void failure(const std::string& id, std::string_view code, std::string_view message);
    Status failReceive(const std::shared_ptr<receiver>& r, std::string_view code);
    // Forgets the receiver; its temporary file goes too, unless a Receive
    // that is writing it (and will clean up itself) holds it.
    void cleanup(const std::shared_ptr<receiver>& r, bool fromReceive);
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
    std::map<std::string, std::shared_ptr<async::Event>> chains_;
    size_t offerSlots_ = kOfferWorkers;
    bool closed_ = false;

    async::TaskSet tasks_;  // last: joined before the tables go
};

}  // namespace corv::file
