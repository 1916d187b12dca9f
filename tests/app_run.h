// Runs the program on the scripted console in a folder of its own: the keys typed at once, the
// screen file copied in (or not), and afterwards what it left: status, standard output's bytes,
// the final screen, and the files of the folder.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "answers.h"
#include "child.h"
#include "test_paths.h"

namespace apptest {

namespace fs = std::filesystem;

using testpaths::binaryDir;
using testpaths::slurp;
using testpaths::sourceDir;

using answers::form;
using answers::kBoard;
using answers::kEnter;
using answers::kFirst;
using answers::kLast;
using answers::lines;

inline std::string fixture(const std::string& name) {
    return slurp(sourceDir() / "tests" / "fixtures" / (name + ".asc"));
}

// A fixture as it reads when the board question was answered 'n': the board's answers empty.
inline std::string withoutBoard(std::string f) {
    for (const auto& b : kBoard) {
        size_t at = f.find("\t\t" + b + "\r\n");
        if (at != std::string::npos) f.erase(at + 2, b.size() + 2);
    }
    return f;
}

struct Result {
    int status = -1;  // exit status, or 128 + the signal
    std::string out;  // bytes standard output handed the ANSI driver
    std::string err;  // what it wrote on standard error
    std::string vga;  // 80x50 cells: character, attribute
    std::map<std::string, std::string> state;
    fs::path dir;

    unsigned char ch(int col, int row) const { return vga.at(((row - 1) * 80 + col - 1) * 2); }
    int attr(int col, int row) const {
        return static_cast<unsigned char>(vga.at(((row - 1) * 80 + col - 1) * 2 + 1));
    }
    std::string text(int col, int row, int len) const {
        std::string t;
        for (int c = col; c < col + len; ++c)
            t += static_cast<char>(ch(c, row));
        return t;
    }
    std::string file(const std::string& name) const { return slurp(dir / name); }
    bool has(const std::string& name) const { return fs::exists(fs::symlink_status(dir / name)); }
    long num(const std::string& key) const { return std::stol(state.at(key)); }
};

// A fresh folder with the committed screen file in it (unless withScreenFile is false).
inline fs::path freshDir(const std::string& name, bool withScreenFile = true) {
    fs::path dir = testpaths::scratchDir() / "app-runs" / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (withScreenFile)
        fs::copy_file(sourceDir() / "screens" / "ulvo_app.ovr", dir / "ulvo_app.ovr");
    return dir;
}

// How the program is run beyond its keys: what it may write (for runs that must see a write
// fail) and its command line.
struct Limits {
    rlim_t fileSize = RLIM_INFINITY;     // bytes a file may grow to (SIGXFSZ ignored, as on a tty)
    std::vector<std::string> args = {};  // its options
    // A program it runs under, with that program's options (strace, to see its system calls).
    std::vector<std::string> runUnder = {};
    std::vector<std::string> env = {};  // NAME=VALUE more in its environment (how it came)
    // The account it runs as, for a test run as root: its user and group, one more group it is a
    // member of, its umask (0 and -1: as the test).
    uid_t uid = 0;
    gid_t gid = 0;
    gid_t member = 0;
    int mask = -1;
};

inline Result runIn(const fs::path& dir, const std::string& keys, Limits limits = {}) {
    // The keys and what the run left are kept beside the folder, not in it: the folder holds only
    // what the program made, and may be one it cannot write to.
    fs::path folder = fs::absolute(dir);
    if (folder.filename().empty()) folder = folder.parent_path();
    const std::string side = folder.string() + ".run";
    const std::string keysFile = side + ".keys";
    std::ofstream(keysFile, std::ios::binary) << keys;
    const fs::path exe = binaryDir() / "tests" / "ulvo_app_scripted";
    child::Options o;
    // The program named ulvo_app, or by its path as an argument of the one it runs under.
    o.argv = limits.runUnder;
    o.argv.push_back(limits.runUnder.empty() ? "ulvo_app" : exe.string());
    o.argv.insert(o.argv.end(), limits.args.begin(), limits.args.end());
    o.program = limits.runUnder.empty() ? exe.string() : limits.runUnder[0];
    o.cwd = dir.string();
    o.fileSize = limits.fileSize;
    // A scripted session came by no ssh and no web bridge, whatever ran the tests.
    o.unset = {"SSH_CONNECTION", "ULVO_WEB_VISITOR", "ULVO_SMALL_VIEW"};
    o.set = {"ULVO_KEYS=" + keysFile, "ULVO_DUMP=" + side};
    o.set.insert(o.set.end(), limits.env.begin(), limits.env.end());
    o.err = child::Stream::file(side + ".err");
    o.umask = limits.mask;
    if (limits.uid != 0) o.user = child::User{limits.uid, limits.gid, {limits.member}};
    const int ws = child::run(o);
    Result r;
    r.dir = dir;
    r.status = ws < 0 ? -1 : child::shellStatus(ws);
    r.out = slurp(side + ".out");
    r.err = slurp(side + ".err");
    r.vga = slurp(side + ".vga");
    std::istringstream st(slurp(side + ".state"));
    std::string k, v;
    while (st >> k >> v)
        r.state[k] = v;
    for (const char* ext : {".keys", ".out", ".vga", ".state", ".err"})
        fs::remove(side + ext);
    return r;
}

// The delivery's temporary files left in dir (".NAME.XXXXXX"): there should never be any.
inline std::vector<std::string> temporaries(const fs::path& dir) {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string n = e.path().filename().string();
        if (n.rfind(".ulvo_app.asc.", 0) == 0) v.push_back(n);
    }
    return v;
}

inline Result run(const std::string& name, const std::string& keys) {
    return runIn(freshDir(name), keys);
}

}  // namespace apptest
