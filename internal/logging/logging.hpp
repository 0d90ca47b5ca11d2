#pragma once
// The process-wide diagnostic logger: a level, a message and key-value fields.
// Until a program installs a sink, every record is discarded.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corv::logging {

enum class Level { Debug, Info, Warn, Error };

struct Field {
    std::string key;
    std::string value;
};

struct Record {
    Level level;
    std::string message;
    std::vector<Field> fields;
};

using Sink = std::function<void(const Record&)>;

// Replaces the process-wide sink; an empty sink discards every record.
void setSink(Sink sink);
// Discards every record from now on.
void discard();

void log(Level level, std::string_view message, std::vector<Field> fields = {});
inline void debug(std::string_view m, std::vector<Field> f = {}) {
    log(Level::Debug, m, std::move(f));
}
inline void info(std::string_view m, std::vector<Field> f = {}) {
    log(Level::Info, m, std::move(f));
}
inline void warn(std::string_view m, std::vector<Field> f = {}) {
    log(Level::Warn, m, std::move(f));
}
inline void error(std::string_view m, std::vector<Field> f = {}) {
    log(Level::Error, m, std::move(f));
}

}  // namespace corv::logging
