/* Runs a program as on a system that lacks a feature, by a seccomp filter that makes the calls
   for it fail:
     refuse-calls tmpfile PROGRAM [ARG...]: openat with O_TMPFILE fails with EOPNOTSUPP, as on a
       file system that cannot hold a file without a name;
     refuse-calls old-tmpfile PROGRAM [ARG...]: openat with O_TMPFILE fails with EISDIR, as on a
       kernel older than 3.11, which does not know the flag, takes it for O_DIRECTORY and will not
       open a folder for writing;
     refuse-calls link PROGRAM [ARG...]: linkat fails with ENOENT, as without /proc and without the
       privilege to name a descriptor.
   Exits 77 where no filter can be installed (under qemu-user, say). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__)
#    define THIS_ARCH AUDIT_ARCH_X86_64
#elif defined(__i386__)
#    define THIS_ARCH AUDIT_ARCH_I386
#elif defined(__aarch64__)
#    define THIS_ARCH AUDIT_ARCH_AARCH64
#elif defined(__arm__)
#    define THIS_ARCH AUDIT_ARCH_ARM
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#    define THIS_ARCH AUDIT_ARCH_PPC64LE
#elif defined(__riscv) && __riscv_xlen == 64
#    define THIS_ARCH AUDIT_ARCH_RISCV64
#elif defined(__s390x__)
#    define THIS_ARCH AUDIT_ARCH_S390X
#elif defined(__mips__) && _MIPS_SIM == _ABI64
#    define THIS_ARCH (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? AUDIT_ARCH_MIPSEL64 : AUDIT_ARCH_MIPS64)
#elif defined(__mips__) && _MIPS_SIM == _ABIO32
#    define THIS_ARCH (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? AUDIT_ARCH_MIPSEL : AUDIT_ARCH_MIPS)
#else
#    error "refuse-calls: no audit architecture for this machine"
#endif

enum { CANNOT_FILTER = 77 };

/* The low word of a 64-bit argument: the second one on a big-endian machine. */
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#    define ARGUMENT_LOW(n) (offsetof(struct seccomp_data, args) + (n) * sizeof(__u64) + sizeof(__u32))
#else
#    define ARGUMENT_LOW(n) (offsetof(struct seccomp_data, args) + (n) * sizeof(__u64))
#endif

int main(int argc, char **argv)
{
    int old_tmpfile = argc >= 2 && strcmp(argv[1], "old-tmpfile") == 0;
    if (argc < 3 || (strcmp(argv[1], "tmpfile") != 0 && !old_tmpfile && strcmp(argv[1], "link") != 0)) {
        fprintf(stderr, "usage: refuse-calls tmpfile|old-tmpfile|link PROGRAM [ARG...]\n");
        return 2;
    }
    struct sock_filter tmpfile[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, THIS_ARCH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, ARGUMENT_LOW(2)),
        /* O_TMPFILE is O_DIRECTORY and a bit of its own. */
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_TMPFILE & ~O_DIRECTORY, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (old_tmpfile ? EISDIR : EOPNOTSUPP)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_filter link[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, THIS_ARCH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_linkat, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOENT),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    int refuse_tmpfile = strcmp(argv[1], "link") != 0;
    struct sock_fprog program = {
        .len = (unsigned short)(refuse_tmpfile ? sizeof tmpfile / sizeof tmpfile[0]
                                               : sizeof link / sizeof link[0]),
        .filter = refuse_tmpfile ? tmpfile : link,
    };
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == -1 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == -1) {
        fprintf(stderr, "refuse-calls: cannot install a seccomp filter: %s\n", strerror(errno));
        return CANNOT_FILTER;
    }
    execv(argv[2], argv + 2);
    fprintf(stderr, "refuse-calls: %s: %s\n", argv[2], strerror(errno));
    return 127;
}
