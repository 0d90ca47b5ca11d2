#pragma once
// The front door of the remote tools: one Host per live tools connection.
// It checks the policy, builds the services that do the work and wires them
// to one another and to the connection, and dispatches every control message
// the paired Agent sends: start requests from untrusted sources and commands
// outside the roots are refused here, before any service sees them.
//
// Handle runs on the connection's receiving task and never blocks; Close
// waits for the services' tasks, so no request outlives its connection.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "async/token.hpp"
#include "controller/conn.hpp"
#include "controllerendpoint/policy.hpp"
#include "datastream/datastream.hpp"
#include "dirsync/service.hpp"
#include "errors/error.hpp"
#include "exec/exec.hpp"
#include "file/file.hpp"
#include "protocol/message.hpp"

namespace corv::controllerendpoint {

// What the host needs of the tools connection.
class Connection {
  public:
    virtual ~Connection() = default;
    virtual Result<transport::StreamPtr> OpenStream(const async::Token& token) = 0;
    virtual Status Send(const protocol::Message& message) = 0;
    // Installs the handler of incoming data streams; an empty one removes it.
    virtual Status SetDataHandler(controller::DataHandler handler) = 0;
};

// A paired controller connection as the host's Connection.
std::shared_ptr<Connection> connectionOf(std::shared_ptr<controller::Conn> conn);

// Limits of the command execution service.
inline constexpr size_t kMaxCommands = 4;
inline constexpr int64_t kMaxCommandOutput = 16 * 1024 * 1024;
inline constexpr auto kEarlyStreamWait = std::chrono::seconds(5);

class Host {
  public:
    // Checks the policy, creates and wires the services, and installs the
    // data stream handler on the connection.
    static Result<std::unique_ptr<Host>> New(std::shared_ptr<Connection> connection,
                                             const Policy& policy);
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // True when a service took the message (refusals included).
    bool Handle(const protocol::Message& message);
    // Removes the data stream handler, closes the services and waits for
    // their tasks. Later calls return at once.
    void Close();

    const Policy& policy() const { return policy_; }
    // The services that run what the local tools start: file transfers
    // (StartLocal) and directory syncs (RunLocal, CancelLocal). After
    // Close they answer every request as closed.
    file::Service& files() { return *files_; }
    dirsync::Service& sync() { return *sync_; }

  private:
    // Counts the connection's calls into the manager, so that none starts
    // once Close has begun and Close can wait for those under way.
    struct incomingGate {
        std::mutex mu;
        std::condition_variable idle;
        size_t calls = 0;
        bool closed = false;
    };

    Host(std::shared_ptr<Connection> connection, checkedPolicy checked);
    Status send(const protocol::Message& message);
    void refuse(std::string_view type, const protocol::Message& message, std::string_view code,
                std::string_view text);

    std::shared_ptr<Connection> conn_;
    Policy policy_;
    std::set<std::string> trusted_;
    std::shared_ptr<incomingGate> gate_ = std::make_shared<incomingGate>();
    // The file service outlives the manager: the manager's calls end in the
    // file service's Receive, and its destructor waits for them.
    std::unique_ptr<exec::Service> exec_;
    std::unique_ptr<file::Service> files_;
    std::unique_ptr<datastream::Manager> data_;
    std::unique_ptr<dirsync::Service> sync_;
    bool closed_ = false;
};

}  // namespace corv::controllerendpoint
