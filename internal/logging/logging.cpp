#include "logging/logging.hpp"

#include <atomic>
#include <mutex>

namespace corv::logging {
namespace {

std::mutex sinkMu;
std::shared_ptr<const Sink> current;  // guarded by sinkMu; null discards
std::atomic<bool> enabled{false};     // lets discarded records skip the lock

}  // namespace

void setSink(Sink sink) {
    std::lock_guard lock(sinkMu);
    current = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
    enabled = current != nullptr;
}

void discard() {
    setSink(nullptr);
}

void log(Level level, std::string_view message, std::vector<Field> fields) {
    if (!enabled.load(std::memory_order_relaxed)) return;
    std::shared_ptr<const Sink> sink;
    {
        std::lock_guard lock(sinkMu);
        sink = current;
    }
    if (sink) (*sink)(Record{level, std::string(message), std::move(fields)});
}

}  // namespace corv::logging
