// Runs a program with some of its system calls refused, to show what it does
// where a file system or the system will not do them. A seccomp filter is
// kept across exec, so this works on a static program too.
//
//   refuse_calls RULE[,RULE...] PROGRAM [ARGS...]
//
// RULE is CALL=ERROR, ERROR one of EINVAL EPERM EIO EXDEV, or 0: the call returns
// 0 having done nothing (a copy that says the file ended), CALL one of
//   splice-in   a splice from a file into a pipe (an offset for the input)
//   splice-out  a splice from a pipe into a file (no offset for the input)
//   pipe-size   fcntl F_SETPIPE_SZ
//   unlink      unlink and unlinkat: the removal of any name
//   fsync       fsync (not fdatasync): a flush of a folder, or of a file
//               with its metadata
//   copy-range  copy_file_range
//   sendfile    sendfile
//   close       close of a descriptor numbered 6 or more: what the program
//               opens after its standard streams and first few (the dynamic
//               loader, a sanitizer's runtime, fail where they cannot close)
// Each refusal is tried once before the program starts; where the filter
// cannot be had or does not act (an emulator), exits 77 with the reason.
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/sendfile.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

#if defined(__x86_64__)
const unsigned ThisArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
const unsigned ThisArch = AUDIT_ARCH_AARCH64;
#else
#error "refuse_calls: unknown processor"
#endif

enum Call { SpliceIn, SpliceOut, PipeSize, Unlink, Fsync, Close, CopyRange, SendFile };

const unsigned FirstRefusedClose = 6;

struct Rule {
    Call call;
    int error;
};

int Skip(const char* why)
{
    std::printf("%s\n", why);
    return 77;
}

bool ParseRule(const std::string& text, Rule* rule)
{
    std::size_t equals = text.find('=');
    if (equals == std::string::npos) {
        return false;
    }
    const std::string call = text.substr(0, equals), error = text.substr(equals + 1);
    const struct {
        const char* name;
        Call call;
    } calls[] = {{"splice-in", SpliceIn}, {"splice-out", SpliceOut}, {"pipe-size", PipeSize},   {"unlink", Unlink},
                 {"fsync", Fsync},        {"close", Close},          {"copy-range", CopyRange}, {"sendfile", SendFile}};
    const struct {
        const char* name;
        int error;
    } errors[] = {{"EINVAL", EINVAL}, {"EPERM", EPERM}, {"EIO", EIO}, {"EXDEV", EXDEV}, {"0", 0}};
    bool known = false;
    for (const auto& c : calls) {
        if (call == c.name) {
            rule->call = c.call;
            known = true;
        }
    }
    if (!known) {
        return false;
    }
    known = false;
    for (const auto& e : errors) {
        if (error == e.name) {
            rule->error = e.error;
            known = true;
        }
    }
    return known;
}

sock_filter Statement(unsigned short code, unsigned k)
{
    return BPF_STMT(code, k);
}

sock_filter Jump(unsigned short code, unsigned k, unsigned char yes, unsigned char no)
{
    return BPF_JUMP(code, k, yes, no);
}

// The filter: for each rule, a block that returns the error when the call
// and its argument match, and falls through to the next block otherwise.
std::vector<sock_filter> Filter(const std::vector<Rule>& rules)
{
    const unsigned low1 = offsetof(seccomp_data, args) + 8; // the second argument, low half
    const unsigned high1 = low1 + 4;
    std::vector<sock_filter> code = {
        Statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        Jump(BPF_JMP | BPF_JEQ | BPF_K, ThisArch, 1, 0),
        Statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    for (const Rule& rule : rules) {
        const sock_filter refuse = Statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(rule.error));
        code.push_back(Statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
        if (rule.call == Close) {
            const unsigned low0 = offsetof(seccomp_data, args); // the descriptor, low half
            code.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_close, 0, 3));
            code.push_back(Statement(BPF_LD | BPF_W | BPF_ABS, low0));
            code.push_back(Jump(BPF_JMP | BPF_JGE | BPF_K, FirstRefusedClose, 0, 1));
            code.push_back(refuse);
            continue;
        }
        if (rule.call == Unlink || rule.call == Fsync || rule.call == CopyRange || rule.call == SendFile) {
            // The call whatever its arguments; unlink is unlinkat alone on
            // some processors.
            const unsigned number = rule.call == Unlink      ? SYS_unlinkat
                                    : rule.call == Fsync     ? SYS_fsync
                                    : rule.call == CopyRange ? SYS_copy_file_range
                                                             : SYS_sendfile;
#ifdef SYS_unlink
            if (rule.call == Unlink) {
                code.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_unlink, 1, 0));
            }
#endif
            code.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, number, 0, 1));
            code.push_back(refuse);
            continue;
        }
        if (rule.call == PipeSize) {
            code.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_fcntl, 0, 3));
            code.push_back(Statement(BPF_LD | BPF_W | BPF_ABS, low1));
            code.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, F_SETPIPE_SZ, 0, 1));
            code.push_back(refuse);
            continue;
        }
        // The input's offset pointer is null for a pipe and set for a file.
        const bool fileIn = rule.call == SpliceIn;
        code.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_splice, 0, 6));
        code.push_back(Statement(BPF_LD | BPF_W | BPF_ABS, low1));
        code.push_back(Statement(BPF_MISC | BPF_TAX, 0));
        code.push_back(Statement(BPF_LD | BPF_W | BPF_ABS, high1));
        code.push_back(Statement(BPF_ALU | BPF_OR | BPF_X, 0));
        code.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, 0, fileIn ? 1 : 0, fileIn ? 0 : 1));
        code.push_back(refuse);
    }
    code.push_back(Statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    return code;
}

// Whether the call of the rule now fails as the rule says.
bool Refused(const Rule& rule)
{
    int pipes[2];
    if (pipe2(pipes, O_CLOEXEC) != 0) {
        return false;
    }
    int file = static_cast<int>(syscall(SYS_memfd_create, "refuse_calls", MFD_CLOEXEC));
    int other = static_cast<int>(syscall(SYS_memfd_create, "refuse_calls", MFD_CLOEXEC));
    bool refused = false;
    if (file >= 0 && other >= 0 && write(file, "x", 1) == 1 && write(pipes[1], "x", 1) == 1) {
        loff_t offset = 0;
        long result = rule.call == PipeSize    ? fcntl(pipes[1], F_SETPIPE_SZ, 1 << 20)
                      : rule.call == SpliceIn  ? splice(file, &offset, pipes[1], nullptr, 1, 0)
                      : rule.call == Unlink    ? unlinkat(AT_FDCWD, "/nonexistent/refuse_calls", 0)
                      : rule.call == Fsync     ? fsync(file)
                      : rule.call == Close     ? close(static_cast<int>(FirstRefusedClose) + 100)
                      : rule.call == CopyRange ? copy_file_range(file, &offset, other, nullptr, 1, 0)
                      : rule.call == SendFile  ? sendfile(other, file, &offset, 1)
                                               : splice(pipes[0], nullptr, file, &offset, 1, 0);
        // A call made to return 0 returns it where it would have done its
        // work (the close of a descriptor not open aside).
        refused = rule.error == 0 ? result == 0 : result < 0 && errno == rule.error;
    }
    if (file >= 0) {
        close(file);
    }
    if (other >= 0) {
        close(other);
    }
    close(pipes[0]);
    close(pipes[1]);
    return refused;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: refuse_calls RULE[,RULE...] PROGRAM [ARGS...]\n");
        return 2;
    }
    std::vector<Rule> rules;
    std::string list = argv[1];
    for (std::size_t start = 0; start <= list.size();) {
        std::size_t comma = list.find(',', start);
        std::string text = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        Rule rule;
        if (!ParseRule(text, &rule)) {
            std::fprintf(stderr, "refuse_calls: not a rule: %s\n", text.c_str());
            return 2;
        }
        rules.push_back(rule);
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    std::vector<sock_filter> code = Filter(rules);
    sock_fprog program = {static_cast<unsigned short>(code.size()), code.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        return Skip("seccomp filters cannot be had here");
    }
    for (const Rule& rule : rules) {
        if (!Refused(rule)) {
            return Skip("the seccomp filter does not act here (an emulator?)");
        }
    }
    execv(argv[2], argv + 2);
    std::fprintf(stderr, "refuse_calls: %s: %s\n", argv[2], strerror(errno));
    return 127;
}
