// A private directory under /tmp, removed with everything in it on
// destruction. Names stay short: ulbard's TTY links live in such directories
// and their paths must stay under 40 characters.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

class TempDir {
public:
    // prefix: a few letters that tell whose directory it is ("/tmp/<prefix>.XXXXXX").
    explicit TempDir(const std::string& prefix = "cv") {
        std::string tmpl = "/tmp/" + prefix + ".XXXXXX";
        if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
    }
    ~TempDir() {
        if (path_.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Empty when the directory could not be made.
    const std::string& path() const { return path_; }
    bool ok() const { return !path_.empty(); }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};
