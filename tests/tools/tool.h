// Runs the xdata program for the tool's tests: through the shell with
// standard input and output in files of a scratch directory, or with its
// standard output on a pseudo-terminal.
#ifndef MOKADU_TESTS_TOOLS_TOOL_H
#define MOKADU_TESTS_TOOLS_TOOL_H

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fixtures.h"

struct Result {
    int status; // exit status, -1 when ended by a signal
    std::string out, err;
};

// Status of run_on_terminal when the system has no pseudo-terminal to give.
constexpr int kNoTerminal = -2;

class Tool : public testing::Test {
  protected:
    using Bytes = fixtures::Bytes;

    void SetUp() override {
        char tmpl[] = "/tmp/xdata_cli_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    std::string write(const std::string &name, const Bytes &bytes) const {
        std::ofstream(path(name), std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                                          static_cast<std::streamsize>(bytes.size()));
        return path(name);
    }
    std::string write(const std::string &name, const std::string &text) const {
        return write(name, Bytes(text.begin(), text.end()));
    }
    Bytes read(const std::string &name) const {
        std::ifstream in(path(name), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Runs the tool with args (shell words), standard input from the file
    // `input` when given. `env` (shell assignments) applies to the tool alone.
    Result run(const std::string &args, const std::string &input = "", const std::string &env = "") const {
        return shell(env + " '" + XDATA_TOOL + "' " + args + " < " + (input.empty() ? "/dev/null" : "'" + input + "'"));
    }

    // Runs a shell command line whose output and errors are the result.
    Result shell(const std::string &line) const {
        std::string cmd = "{ " + line + "; } > '" + path("out") + "' 2> '" + path("err") + "'";
        int raw = std::system(cmd.c_str());
        Bytes out = read("out"), err = read("err");
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, std::string(out.begin(), out.end()),
                std::string(err.begin(), err.end())};
    }

    // Runs the tool with its standard output on a pseudo-terminal (raw mode,
    // so the line discipline changes no byte) and its errors in a file.
    Result run_on_terminal(const std::vector<std::string> &args, const std::vector<std::string> &env = {}) const {
        int master = -1, slave = -1;
        termios raw{};
        cfmakeraw(&raw);
        if (openpty(&master, &slave, nullptr, &raw, nullptr) != 0) return {kNoTerminal, "", "openpty failed"};
        std::vector<std::string> words = {XDATA_TOOL};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char *> argv, envp;
        for (auto &w : words) argv.push_back(const_cast<char *>(w.c_str()));
        argv.push_back(nullptr);
        std::vector<std::string> vars(env);
        for (char **e = environ; *e != nullptr; ++e) vars.emplace_back(*e);
        for (auto &v : vars) envp.push_back(const_cast<char *>(v.c_str()));
        envp.push_back(nullptr);
        std::string err_path = path("err");
        pid_t pid = fork();
        if (pid == 0) {
            int in = open("/dev/null", O_RDONLY);
            int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(in, STDIN_FILENO);
            dup2(slave, STDOUT_FILENO);
            dup2(err, STDERR_FILENO);
            close(slave);
            close(master);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(slave);
        std::string out;
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(master, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break; // EIO once the tool has closed the terminal
            out.append(buf, static_cast<size_t>(n));
        }
        close(master);
        int raw_status = 0;
        waitpid(pid, &raw_status, 0);
        Bytes err = read("err");
        return {WIFEXITED(raw_status) ? WEXITSTATUS(raw_status) : -1, out, std::string(err.begin(), err.end())};
    }

    std::string dir_;
};

#endif
