#pragma once
// Scratch folders of the tests and the listing of a folder.
#include <string>
#include <vector>

namespace strovane::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents on
// destruction (permissions a test took away are given back first).
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // Writes `bytes` to path()/name (parents created) and returns the full path.
    std::string write(const std::string& name, const std::string& bytes) const;
    std::string sub(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The names of the entries of `dir`, sorted.
std::vector<std::string> directory_entries(const std::string& dir);

}  // namespace strovane::testing
