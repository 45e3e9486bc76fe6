// External programs of the engine (gzip, tar, wget, the RINEX converter): started from a
// fixed list of system folders as an argument vector without a shell, ended after a time
// limit; and the credential-free text of paths and commands for traces and messages.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::clas {

// The text with the user and password of every "[scheme://]user:password@host..." word
// replaced by "[redacted]" (the "@" stays). Words are separated by blanks; a word that
// begins with "/" is a file path and kept as it is.
std::string redact_credentials(std::string_view text);
// The same into out (size characters with the end), cut to fit.
void redact_credentials(const char* text, char* out, size_t size);

// The full path of a program found in the state's folder list, or "" when none has it.
std::string find_program(std::string_view name);

struct ProgramRun {
    std::vector<std::string> argv;  // argv[0]: a plain name looked up in the folder list, or an absolute path
    std::string cwd;                // working directory of the child; empty = ours
    std::string stdin_path;         // empty = /dev/null
    std::string stdout_path;        // created (must not exist yet); empty = /dev/null
    std::string stderr_path;        // created or truncated; empty = /dev/null
    std::vector<std::string> env;   // extra "NAME=value" entries
    bool drop_proxy_env = false;    // leave the caller's *_proxy variables out of the child
};

// Runs the program and waits for it: its exit code, or -1 when it cannot be found or
// started, ends by a signal, runs past the state's time limit, or *cancel becomes true
// (the child and its process group are then killed). The child gets no descriptors of
// ours beyond its three standard ones.
int run_program(const ProgramRun& run, const std::atomic<bool>* cancel = nullptr);

// Runs a command line split at blanks (double quotes group words; no shell, so no text can
// add commands, redirections or pipes). Exit code, or -1.
int execcmd(const char* cmd);

// Decompresses file (".z", ".gz", ".zip" in either case through gzip; ".tar" through tar;
// compact RINEX observation files, whose extension's fourth character is "d", through
// crx2rnx) into a fresh private directory beside the file (or in the temporary directory
// when the file's own cannot take one), and names the result in out (1024 characters).
// 1 decompressed, 0 not a compressed kind, -1 a tool failed or an archive holds anything
// but plain files and directories with relative names without "..". Nothing is left
// behind on failure; after success the caller removes the directory with
// uncompress_remove.
int uncompress(const char* file, char* out);
// Removes the private directory that uncompress made for out, with all it holds.
void uncompress_remove(const char* out);

// True when every member of the tar file is a regular file or directory whose name is
// relative and holds no ".." component.
bool tar_members_safe(const char* path);

}  // namespace korvane::clas
