#include "remotetools.hpp"

#include "crypto/crypto.hpp"
#include "records.hpp"

namespace corv::testpeer {

bool ExecRecorder::wants(std::string_view type) {
    return type == "exec_accepted" || type == "exec_output" || type == "exec_exit" ||
           type == "exec_error" || type == "exec_rejected";
}

bool ExecRecorder::record(const protocol::Message& m) {
    if (!wants(m.type())) return false;
    const std::string id = m.getString("request_id");
    std::lock_guard lock(mu_);
    auto& r = records_[id];
    const auto type = m.type();
    if (type == "exec_rejected" && r.pid && r.ends == 0) {
        r.refusedWhileRunning.push_back(m);
        changed_.notify_all();
        return true;
    }
    if (r.ends > 0) r.faults.push_back(std::string(type) + " after the final message");
    if (type == "exec_accepted") {
        if (r.pid) r.faults.push_back("a second exec_accepted");
        r.pid = m.getInteger("remote_pid");
        if (!r.pid) r.faults.push_back("exec_accepted without an integer remote_pid");
    } else if (type == "exec_output") {
        if (!r.pid) r.faults.push_back("output before exec_accepted");
        const std::string stream = m.getString("stream");
        auto& next = nextSeq_[id][stream];
        auto seq = m.getInteger("seq");
        if (!seq || *seq != next) {
            r.faults.push_back(stream + " seq " + (seq ? std::to_string(*seq) : "missing") +
                               " where " + std::to_string(next) + " was due");
        }
        ++next;
        auto data = crypto::base64Decode(m.getString("data"));
        if (!data) {
            r.faults.push_back("bad base64: " + data.error().text());
            return true;
        }
        std::string bytes(data->begin(), data->end());
        r.chunkBytes += static_cast<int64_t>(bytes.size());
        r.largestChunk = std::max(r.largestChunk, bytes.size());
        if (stream == "stdout") {
            r.out += bytes;
            ++r.outChunks;
        } else if (stream == "stderr") {
            r.err += bytes;
            ++r.errChunks;
        } else {
            r.faults.push_back("unknown stream " + stream);
        }
    } else {
        if (r.ends++ == 0) {
            r.end = m;
            r.endedAt = async::Clock::now();
        }
    }
    changed_.notify_all();
    return true;
}

ExecRecord ExecRecorder::get(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto it = records_.find(id);
    return it == records_.end() ? ExecRecord{} : it->second;
}

std::vector<std::string> ExecRecorder::ids() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [id, r] : records_)
        out.push_back(id);
    return out;
}

Result<ExecRecord> ExecRecorder::waitFor(const std::string& id,
                                         const std::function<bool(const ExecRecord&)>& ready,
                                         const async::Token& token) const {
    return waitForRecord(mu_, changed_, records_, id, ready, token);
}

Result<ExecRecord> ExecRecorder::waitEnd(const std::string& id, const async::Token& token) const {
    return waitFor(
        id, [](const ExecRecord& r) { return r.ends > 0; }, token);
}

Result<std::string> RemoteTools::startExec(protocol::Value fields) {
    if (!fields.is_object()) return fail("exec_start fields must be an object");
    fields["type"] = "exec_start";
    if (!fields.contains("request_id")) fields["request_id"] = crypto::newUUID();
    if (!fields.contains("source_id")) fields["source_id"] = sourceID;
    if (auto st = send(fields); !st) return fail(st.error());
    return protocol::asString(fields, "request_id");
}

Status RemoteTools::cancelExec(const std::string& id, const std::string& signal) {
    protocol::Value m = {{"type", "exec_cancel"}, {"request_id", id}};
    if (!signal.empty()) m["signal"] = signal;
    return send(m);
}

Status RemoteTools::send(const protocol::Value& message) {
    std::shared_lock lock(linkMu_);
    if (!sender_) return fail("the remote tools are not attached to a Relay");
    if (sender_(message) == 0) return fail("no tools connection took the message");
    return {};
}

void RemoteTools::attach(Sender sender) {
    std::unique_lock lock(linkMu_);
    sender_ = std::move(sender);
}

void RemoteTools::detach() {
    std::unique_lock lock(linkMu_);
    sender_ = nullptr;
}

}  // namespace corv::testpeer
