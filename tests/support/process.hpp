#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

// Runs the real program as a child process in the current directory.
struct Child {
    std::vector<std::string> args;  // after the program's path
    std::string out_path = "stdout.txt";
    std::string err_path = "stderr.txt";
    std::optional<rlim_t> address_space;  // RLIMIT_AS, bytes
    std::optional<rlim_t> file_size;      // RLIMIT_FSIZE, bytes
    std::optional<rlim_t> open_files;     // RLIMIT_NOFILE
    std::vector<int> closed;              // standard descriptors closed before the program starts
    std::vector<std::pair<std::string, std::string>> env;  // set in the child's environment
    std::vector<std::string> unset;       // removed from it, before env is set
    std::optional<std::string> argv0;     // the program's name as it is started (its path otherwise)

    pid_t start(const char* program) const {
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(argv0 ? argv0->c_str() : program));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const pid_t pid = ::fork();
        if (pid != 0) return pid;
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0) ::_exit(127);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // Nothing else of the test process goes along.
        for (int fd = 3; fd < 1024; ++fd) ::close(fd);
        for (int fd : closed) ::close(fd);
        for (const std::string& name : unset) ::unsetenv(name.c_str());
        for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
        if (address_space) {
            const rlimit lim{*address_space, *address_space};
            ::setrlimit(RLIMIT_AS, &lim);
        }
        if (file_size) {
            const rlimit lim{*file_size, *file_size};
            ::setrlimit(RLIMIT_FSIZE, &lim);
        }
        if (open_files) {
            const rlimit lim{*open_files, *open_files};
            ::setrlimit(RLIMIT_NOFILE, &lim);
        }
        ::execv(program, argv.data());
        ::_exit(127);
    }

    // Exit status as a shell shows it, or -signal when killed.
    static int wait(pid_t pid) {
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid) return -1000;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return WIFSIGNALED(status) ? -WTERMSIG(status) : -1000;
    }

    int run(const char* program) const { return wait(start(program)); }
};

inline std::string read_file(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
