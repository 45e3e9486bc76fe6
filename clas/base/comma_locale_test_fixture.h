// A locale with a decimal comma for tests, compiled with localedef into a private directory so
// that it exists whatever the machine has installed.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace korvane::clas::testing {

class CommaLocale {
  public:
    // Compiles de_DE.UTF-8 and points LOCPATH at it; ok() tells whether it worked.
    CommaLocale()
        : dir_(std::filesystem::temp_directory_path() / ("korvane-locale-" + std::to_string(getpid()))) {
        std::filesystem::create_directories(dir_);
        const std::string target = (dir_ / "de_DE.UTF-8").string();
        const pid_t pid = fork();
        if (pid < 0) return;
        if (pid == 0) {
            std::freopen("/dev/null", "w", stdout);
            std::freopen("/dev/null", "w", stderr);
            execlp("localedef", "localedef", "-i", "de_DE", "-f", "UTF-8", target.c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) return;
        // localedef exits 1 for warnings with the locale written.
        ok_ = WIFEXITED(status) && WEXITSTATUS(status) <= 1;
        if (ok_) setenv("LOCPATH", dir_.c_str(), 1);
    }
    ~CommaLocale() {
        std::setlocale(LC_ALL, "C");
        unsetenv("LOCPATH");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    bool ok() const { return ok_; }
    static constexpr const char* kName = "de_DE.UTF-8";

  private:
    std::filesystem::path dir_;
    bool ok_ = false;
};

}  // namespace korvane::clas::testing
