// The commands scripts run (io.popen, os.execute) and what os.getenv shows,
// without SERVICE_CONFIG: it holds every configured token, and a command is
// a process of its own that needs none of them.
//
// The functions called by scripts may raise (longjmp): C++ objects live only
// inside the noexcept helpers, which end before any interpreter call.

#include "veltrine/detail/lua_children.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include <lua.hpp>

#include "veltrine/detail/child_env.h"
#include "veltrine/detail/keep_until_exit.h"
#include "veltrine/mutex.h"

namespace oru::veltrine {

namespace {

const char* const kShell = "/bin/sh";

// The children of the open pipes, for their close.
Mutex& pipes_lock() {
    static Mutex* lock = keep_until_exit(new Mutex());
    return *lock;
}

std::map<FILE*, pid_t>& pipe_children() VELTRINE_REQUIRES(pipes_lock()) {
    static auto* children = keep_until_exit(new std::map<FILE*, pid_t>());
    return *children;
}

// Starts "/bin/sh -c command". With `redirect` 0 or 1 a pipe end becomes the
// child's standard input or output and `parent_fd` gets the other end.
// The pid, or -1 with errno set.
pid_t spawn_shell(const char* command, int redirect, int* parent_fd) noexcept {
    try {
        detail::ChildEnvironment env;
        int fds[2] = {-1, -1};
        if (redirect >= 0 && ::pipe2(fds, O_CLOEXEC) != 0) return -1;
        const int child_end = redirect == 0 ? fds[0] : fds[1];
        const int parent_end = redirect == 0 ? fds[1] : fds[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (redirect >= 0) posix_spawn_file_actions_adddup2(&actions, child_end, redirect);
        char sh[] = "sh";
        char dash_c[] = "-c";
        char* argv[] = {sh, dash_c, const_cast<char*>(command), nullptr};
        pid_t pid = -1;
        const int rc = ::posix_spawn(&pid, kShell, &actions, nullptr, argv, env.envp());
        posix_spawn_file_actions_destroy(&actions);
        if (redirect >= 0) ::close(child_end);
        if (rc != 0) {
            if (redirect >= 0) ::close(parent_end);
            errno = rc;
            return -1;
        }
        if (parent_fd) *parent_fd = parent_end;
        return pid;
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
}

int wait_child(pid_t pid) noexcept {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

FILE* open_pipe(const char* command, char mode) noexcept {
    int fd = -1;
    const pid_t pid = spawn_shell(command, mode == 'r' ? 1 : 0, &fd);
    if (pid < 0) return nullptr;
    const char fmode[] = {mode, '\0'};
    FILE* f = ::fdopen(fd, fmode);
    if (!f) {
        const int err = errno;
        ::close(fd);
        wait_child(pid);
        errno = err;
        return nullptr;
    }
    try {
        MutexLock guard(pipes_lock());
        pipe_children()[f] = pid;
    } catch (...) {
        std::fclose(f);
        wait_child(pid);
        errno = ENOMEM;
        return nullptr;
    }
    return f;
}

// Closes the pipe and collects its child: the child's wait status, or -1.
int close_pipe(FILE* f) noexcept {
    pid_t pid = -1;
    {
        MutexLock guard(pipes_lock());
        auto it = pipe_children().find(f);
        if (it != pipe_children().end()) {
            pid = it->second;
            pipe_children().erase(it);
        }
    }
    std::fclose(f);
    return pid < 0 ? -1 : wait_child(pid);
}

extern "C" {

static int child_pclose(lua_State* L) {
    luaL_Stream* p = static_cast<luaL_Stream*>(lua_touserdata(L, 1));
    errno = 0;
    return luaL_execresult(L, close_pipe(p->f));
}

static int child_popen(lua_State* L) {
    const char* command = luaL_checkstring(L, 1);
    const char* mode = luaL_optstring(L, 2, "r");
    luaL_argcheck(L, (mode[0] == 'r' || mode[0] == 'w') && mode[1] == '\0', 2, "invalid mode");
    luaL_Stream* p = static_cast<luaL_Stream*>(lua_newuserdatauv(L, sizeof(luaL_Stream), 0));
    p->closef = nullptr;  // closed until it is open
    luaL_setmetatable(L, LUA_FILEHANDLE);
    p->f = open_pipe(command, mode[0]);
    if (p->f == nullptr) return luaL_fileresult(L, 0, command);
    p->closef = &child_pclose;
    return 1;
}

static int child_execute(lua_State* L) {
    const char* command = luaL_optstring(L, 1, nullptr);
    if (command == nullptr) {
        lua_pushboolean(L, ::access(kShell, X_OK) == 0);  // is a shell there
        return 1;
    }
    errno = 0;
    const pid_t pid = spawn_shell(command, -1, nullptr);
    return luaL_execresult(L, pid < 0 ? -1 : wait_child(pid));
}

static int child_getenv(lua_State* L) {
    const char* name = luaL_checkstring(L, 1);
    if (std::strcmp(name, detail::kConfigVariable) == 0)
        lua_pushnil(L);
    else
        lua_pushstring(L, std::getenv(name));
    return 1;
}

}  // extern "C"

void replace(lua_State* L, const char* library, const char* name, lua_CFunction f) {
    lua_getglobal(L, library);
    if (lua_istable(L, -1)) {
        lua_pushcfunction(L, f);
        lua_setfield(L, -2, name);
    }
    lua_pop(L, 1);
}

}  // namespace

int lua_openchildren(lua_State* L) {
    replace(L, "io", "popen", child_popen);
    replace(L, "os", "execute", child_execute);
    replace(L, "os", "getenv", child_getenv);
    return 0;
}

}  // namespace oru::veltrine
