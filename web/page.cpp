// The page's fixed list of files, read at the start. Where each comes from is a row of the table;
// a missing file is told in one line at the start, never found missing by a visitor.
#include "page.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace web {

namespace {

struct Source {
    const char* name;  // as requested
    const char* path;  // below the page's folder
    const char* type;
};

// The page (web/page) and the three files of xterm.js it loads (npm ci puts them in
// web/node_modules; the install copies them beside the page).
constexpr Source kFiles[] = {
    {"index.html", "page/index.html", "text/html; charset=utf-8"},
    {"ulvo.css", "page/ulvo.css", "text/css; charset=utf-8"},
    {"ulvo.js", "page/ulvo.js", "text/javascript; charset=utf-8"},
    {"xterm.js", "node_modules/@xterm/xterm/lib/xterm.js", "text/javascript; charset=utf-8"},
    {"xterm.css", "node_modules/@xterm/xterm/css/xterm.css", "text/css; charset=utf-8"},
    {"addon-webgl.js", "node_modules/@xterm/addon-webgl/lib/addon-webgl.js",
     "text/javascript; charset=utf-8"},
};

// The install's page folder from the bridge's own (bin -> share), fixed when it is built; the
// checkout's web/ for a build that is not installed.
#ifdef ULVO_INSTALLED_WEB_DIR
constexpr char kInstalledDir[] = ULVO_INSTALLED_WEB_DIR;
#else
constexpr char kInstalledDir[] = "";
#endif
#ifdef ULVO_WEB_SOURCE_DIR
constexpr char kSourceDir[] = ULVO_WEB_SOURCE_DIR;
#else
constexpr char kSourceDir[] = "";
#endif

bool hasPage(const std::string& dir) {
    struct stat st {};
    return !dir.empty() && stat((dir + "/" + kFiles[0].path).c_str(), &st) == 0 &&
           S_ISREG(st.st_mode);
}

}  // namespace

std::optional<Page> Page::load(const std::string& dir, std::string* error) {
    Page page;
    for (const Source& s : kFiles) {
        const std::string path = dir + "/" + s.path;
        struct stat st {};
        std::ifstream in(path, std::ios::binary);
        std::ostringstream body;
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && in) body << in.rdbuf();
        if (!in || !S_ISREG(st.st_mode) || body.str().size() != static_cast<size_t>(st.st_size)) {
            *error = "the page's " + std::string(s.name) + " cannot be read (" + path + ")";
            if (std::string_view(s.path).rfind("node_modules", 0) == 0)
                *error += ": install the page's scripts with 'npm ci --omit=dev' in web/";
            return std::nullopt;
        }
        page.files_.push_back({s.name, s.type, body.str()});
    }
    return page;
}

const PageFile* Page::find(std::string_view name) const {
    for (const PageFile& f : files_)
        if (f.name == name) return &f;
    return nullptr;
}

std::string pageFolder() {
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0 && kInstalledDir[0] != '\0') {
        std::string path(exe, static_cast<size_t>(n));
        path = path.substr(0, path.rfind('/') + 1) + kInstalledDir;
        if (hasPage(path)) return path;
    }
    return hasPage(kSourceDir) ? kSourceDir : std::string();
}

}  // namespace web
