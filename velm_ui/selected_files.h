// Command and firmware files that the operator picked in the native file dialog. Picking authorises
// exactly that file (its identity, size, modification time and SHA-256 digest); the next send of that
// kind uses the authorisation once: the file is copied into a private directory of the desktop process,
// the copy is checked against the digest, and the core is given the copy's path, never the operator's.
// A file that was swapped, changed, grown or shrunk after it was picked is refused.
//
// Picking is called on a bound-call thread of the shell; the dialog itself is the shell's business
// (it runs the dialog on its own UI thread and blocks the caller until it closes). Hashing a large
// firmware image therefore runs on the caller's thread, never on the window's.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace korvane::velm_ui {

// What identifies a picked file: the same file (device and inode) with the same size and
// modification time.
struct FileInfo {
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t mode = 0;
    off_t size = 0;
    std::int64_t mtimeNs = 0;
};
bool sameSelectedFile(const FileInfo& a, const FileInfo& b);

using Digest = std::array<std::uint8_t, 32>;

// One picked file, taken out of the authorisations by the send that uses it.
struct Authorization {
    std::string path;  // absolute, as the page shows it and sends it back
    std::optional<FileInfo> info;
    bool digestSet = false;
    Digest digest{};
};

// The open-file dialog as the shell offers it: a title and filters ("Command files (*.cmd, *.txt)"
// with "*.cmd" and "*.txt"). An empty path means the operator cancelled.
struct FileFilter {
    std::string displayName;
    std::vector<std::string> patterns;
};
struct OpenFileDialog {
    std::string title;
    std::vector<FileFilter> filters;
};
using OpenFileFunc = std::function<base::Result<std::string>(const OpenFileDialog&)>;

// The SHA-256 of a whole file read through `fd`, in pieces so that a firmware image of any size
// never sits in memory.
base::Result<Digest> sha256File(int fd);

struct FilePurpose;  // command or firmware: dialog, extensions, copy names, messages

class SelectedFiles {
  public:
    // Copies go into a new "korvane-velm-*" directory under `tempRoot` (the system's temporary
    // directory when empty).
    explicit SelectedFiles(std::string tempRoot = {});
    ~SelectedFiles();  // cleanupTempDir()
    SelectedFiles(const SelectedFiles&) = delete;
    SelectedFiles& operator=(const SelectedFiles&) = delete;

    // Open the dialog and authorise the picked file; the absolute path, or "" when cancelled (the
    // previous authorisation then stays).
    base::Result<std::string> SelectCommandFile(const OpenFileFunc& openFile);
    base::Result<std::string> SelectFirmwareFile(const OpenFileFunc& openFile);

    // Take the authorisation and clear it in one step: one pick serves one send attempt.
    std::optional<Authorization> takeCommandAuthorization();
    std::optional<Authorization> takeFirmwareAuthorization();
    // The command file's authorisation, kept: a command file picked once may be sent again, as long
    // as it is the same file with the same content, until another is picked or the bridge drops.
    std::optional<Authorization> commandAuthorization();

    // The path of a private, digest-checked copy of a taken authorisation.
    base::Result<std::string> copyAuthorizedCommandFile(const Authorization& auth);
    base::Result<std::string> copyAuthorizedFirmwareFile(const Authorization& auth);

    // Forget both authorisations (bridge dropped, started worker exited).
    void clearSelectedFiles();
    // Remove the private directory with every copy (shutdown).
    void cleanupTempDir();

    // The private directory, empty until the first copy.
    std::string tempDir() const;

  private:
    base::Result<std::string> select(const FilePurpose& purpose, const OpenFileFunc& openFile);
    base::Result<std::string> copyAuthorized(const Authorization& auth, const FilePurpose& purpose);
    base::Result<std::string> copyFile(const Authorization& auth, const FilePurpose& purpose);
    base::Result<std::string> privateDir();  // caller holds tempMu_

    const std::string tempRoot_;

    std::mutex fileMu_;
    std::optional<Authorization> command_;
    std::optional<Authorization> firmware_;

    mutable std::mutex tempMu_;
    std::string tempDir_;
};

}  // namespace korvane::velm_ui
