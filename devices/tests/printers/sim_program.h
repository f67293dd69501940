// The termsim program run as a child process for the printer and scanner
// tests: started with its arguments, its first line (the pty path or the
// port) read back, stopped with SIGTERM; and the lines of its record.
#ifndef KESTRIX_SIM_PROGRAM_H
#define KESTRIX_SIM_PROGRAM_H

#include <q_test_paths.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace simprog {

class Program {
  public:
    Program() = default;
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;
    ~Program() { end(); }

    // Starts termsim with args; answers its first line, empty when it
    // printed none.
    std::string start(std::vector<std::string> args) {
        std::string bin = q_binary_dir() + "/bin/termsim";
        int p[2];
        if (pipe(p) != 0) {
            return "";
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(p[1], 1);
            close(p[0]);
            close(p[1]);
            std::vector<char *> argv = {bin.data()};
            for (std::string &a : args) {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            execv(bin.c_str(), argv.data());
            _exit(127);
        }
        close(p[1]);
        out_ = fdopen(p[0], "r");
        char line[256] = "";
        if (out_ == nullptr || std::fgets(line, sizeof line, out_) == nullptr) {
            return "";
        }
        std::string s = line;
        s.erase(s.find_last_not_of("\r\n") + 1);
        return s;
    }
    // Stops the program; answers its exit status (-1 when none ran).
    int end() {
        int status = -1;
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        if (out_ != nullptr) {
            std::fclose(out_);
            out_ = nullptr;
        }
        return status;
    }

  private:
    pid_t pid_ = -1;
    FILE *out_ = nullptr;
};

inline std::vector<std::string> lines_of(const std::string &path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) {
        lines.push_back(l);
    }
    return lines;
}

// Index of the first line from from on that holds text, or lines.size().
inline size_t find_line(const std::vector<std::string> &lines, const std::string &text, size_t from = 0) {
    while (from < lines.size() && lines[from].find(text) == std::string::npos) {
        ++from;
    }
    return from;
}

} // namespace simprog

#endif
