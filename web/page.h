// The page as the web bridge serves it: a fixed list of files (the page's own three and
// xterm.js's), each read whole at the start from the page's folder. A request only ever picks a
// name of the list; no path from a request reaches the file system.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace web {

struct PageFile {
    std::string name;  // as a request names it: /NAME ("/" is index.html)
    std::string type;  // its Content-Type
    std::string body;
};

class Page {
  public:
    // Reads every file of the list from dir (the page in dir/page, xterm.js in
    // dir/node_modules/@xterm); nothing and an error line when one cannot be read.
    static std::optional<Page> load(const std::string& dir, std::string* error);

    // The file of that name, or nullptr.
    const PageFile* find(std::string_view name) const;

  private:
    std::vector<PageFile> files_;
};

// The folder the page is served from: the install's (share/ulvo_app/web, found from the bridge's
// own folder) when the bridge is installed, else the checkout's web/; empty when neither has it.
std::string pageFolder();

}  // namespace web
