// Firmware files: a raw image (".bin", uploaded byte for byte) or a ".cyfm" container that is
// unpacked into a raw image before the upload.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace korvane::fwupdate {

// Limits on a container and on the image it unpacks to; beyond them the file is refused.
inline constexpr std::size_t kMaxFirmwareInput = 64u << 20;
inline constexpr std::size_t kMaxFirmwareImage = 64u << 20;
// Every image begins with the two-byte firmware start tag (55 55): anything shorter cannot be one.
inline constexpr std::size_t kMinFirmwareImage = 2;

// The image to upload. For an unpacked container it owns the private temporary directory that
// holds the image and removes both when it goes away; otherwise it is just the given path.
class FirmwareFile {
  public:
    explicit FirmwareFile(std::string path, std::string tempDir = {});
    FirmwareFile(FirmwareFile&& other) noexcept;
    FirmwareFile& operator=(FirmwareFile&& other) noexcept;
    FirmwareFile(const FirmwareFile&) = delete;
    FirmwareFile& operator=(const FirmwareFile&) = delete;
    ~FirmwareFile();

    const std::string& path() const { return path_; }
    bool converted() const { return !tempDir_.empty(); }

  private:
    void release();

    std::string path_;
    std::string tempDir_;
};

struct ConvertOptions {
    // Where the private directory for an unpacked image is made; empty: the system's
    // temporary directory ($TMPDIR or /tmp).
    std::string tempRoot;
    // Receives the "CYFM converted" line; empty: standard output.
    std::function<void(std::string_view)> console;
};

// The extension of `path`: from its last "." to the end, searched backwards and stopping at the
// first "/" or "\"; empty when there is none.
std::string_view fileExtension(std::string_view path);

// A path whose extension is ".cyfm" (any letter case) is unpacked (see convertCyfm2Bin); any
// other path comes back as it is, without being opened.
base::Result<FirmwareFile> MaybeConvertFirmware(const std::string& path, const ConvertOptions& options = {});

// Unpacks one container:
//   0A 11 | H (u16 big-endian) | H header bytes | data area
// The data area holds, after any bytes before the first 1F 8B, one or more gzip members; the
// image is the decompressed bytes from the first 55 55 on. It is written as <name>.bin into a
// fresh private directory (0700), never beside the input.
base::Result<FirmwareFile> convertCyfm2Bin(const std::string& path, const ConvertOptions& options = {});

}  // namespace korvane::fwupdate
