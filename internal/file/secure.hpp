#pragma once
// The file service's own opening and creating of files, shared by the
// serving side (paths a peer names, confined to the roots) and the local
// initiator (paths the local user chose, with no root). Either way a final
// link is never followed and a target is only ever a fresh temporary file
// beside its final name. Internal to the module.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "async/token.hpp"
#include "datastream/datastream.hpp"
#include "errors/error.hpp"
#include "platform/dir.hpp"
#include "protocol/message.hpp"

namespace corv::file::detail {

Error unsafePath();

// A request id must be a UUID in its one canonical spelling.
bool canonicalID(const std::string& id);

// The permission bits and modification time a received file gets.
struct fileStamp {
    int64_t mode = 0;
    int64_t mtimeMs = 0;
};
// "mode" and "mtime_ms" of an offer or accept, 0 when left out. One that is
// there must be an integer: read as 0 it would be applied to the file, so
// anything else is an error that names it.
Result<fileStamp> readStamp(const protocol::Message& m);

// What changes when a file's content may have changed.
std::string fingerprint(const platform::FileInfo& info);

// The SHA-256 of the whole file, read from its start; the file is left at
// its start again. `size` is the size the caller saw (see Sha256Of); the
// whole file is hashed whatever it is now.
Result<std::string> hashFile(platform::File& f, int64_t size, const async::Token& token);

// The file error code of a failure to send a file's stream.
std::string_view sendCode(const Error& e, const async::Token& token);

// A platform file as the data stream manager reads it.
class Source : public datastream::SourceFile {
  public:
    explicit Source(platform::File& f) : f_(f) {}
    Status rewind() override { return f_.rewind(); }
    Result<size_t> read(std::span<uint8_t> buf) override { return f_.read(buf); }

  private:
    platform::File& f_;
};

// A file created to receive into, not yet in place.
struct secureTarget {
    std::string path;  // the final path, cleaned
    std::shared_ptr<platform::Dir> dir;
    std::string rel;  // the final name under dir
    std::string tmp;  // the temporary file's name under dir
    platform::File file;
};

// A target inside one of `roots`.
Result<secureTarget> createSecureTarget(const std::vector<std::string>& roots,
                                        const std::string& path, bool overwrite);
// A target anywhere the user may write; a relative path is taken from the
// working directory. With a `root`, `path` is a "/"-separated name below
// that directory instead, resolved without following a link anywhere along
// it: a name that a peer chose cannot lead out of the directory the user
// chose.
Result<secureTarget> createLocalTarget(const std::string& root, const std::string& path,
                                       bool overwrite);

// A regular file opened for reading.
struct secureSource {
    std::string path;
    platform::File file;
};

// A source inside one of `roots`.
Result<secureSource> openSecureSource(const std::vector<std::string>& roots,
                                      const std::string& given);
// A source anywhere the user may read; with a `root`, `given` is a name
// below it as for createLocalTarget.
Result<secureSource> openLocalSource(const std::string& root, const std::string& given);

}  // namespace corv::file::detail
