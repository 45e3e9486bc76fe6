// The file and message dialogs of the desktop window. The window shows GTK dialogs; tests and the
// browser mode put their own implementation in their place.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace korvane::shell {

// One entry of a file dialog's type list: "Command files (*.cmd;*.txt)" with patterns "*.cmd", "*.txt".
struct FileFilter {
    std::string DisplayName;
    std::vector<std::string> Patterns;
};

class Dialogs {
  public:
    virtual ~Dialogs() = default;
    // A modal warning with one button; returns when it has been dismissed.
    virtual void Warning(const std::string& title, const std::string& message) = 0;
    // The chosen file, or empty text when the operator cancelled.
    virtual base::Result<std::string> OpenFile(const std::string& title,
                                               const std::vector<FileFilter>& filters) = 0;
    virtual base::Result<std::string> SaveFile(const std::string& title, const std::string& defaultName,
                                               const std::vector<FileFilter>& filters) = 0;
};

// Dialogs for a window that has none (browser mode): warnings go to standard error, pickers cancel.
class NoDialogs : public Dialogs {
  public:
    void Warning(const std::string& title, const std::string& message) override;
    base::Result<std::string> OpenFile(const std::string& title,
                                       const std::vector<FileFilter>& filters) override;
    base::Result<std::string> SaveFile(const std::string& title, const std::string& defaultName,
                                       const std::vector<FileFilter>& filters) override;
};

// Dialogs for browser mode, where no window can show a picker: the person at the terminal answers each
// file picker with one line on standard input (a path; an empty line or the end of input cancels).
class TerminalDialogs : public NoDialogs {
  public:
    base::Result<std::string> OpenFile(const std::string& title,
                                       const std::vector<FileFilter>& filters) override;

  private:
    std::mutex mu_;  // one question at a time
    bool ended_ = false;
};

}  // namespace korvane::shell
