// The floor of kescl's backup figure: the same durable, atomic replacement done bare.
//   kescl_floor_backup SOURCE TARGET BUFFER_BYTES
// copies SOURCE into a temporary file beside TARGET in reads and writes of BUFFER_BYTES,
// flushes it to disk, renames it over TARGET and flushes the folder. Plain libc, no
// driver and no stream protocol: what is left is the work any safe backup must do.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: kescl_floor_backup SOURCE TARGET BUFFER_BYTES\n");
        return 2;
    }
    std::string target = argv[2];
    size_t slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? "." : target.substr(0, slash);
    std::string temp = dir + "/.floor-XXXXXX";
    int src = open(argv[1], O_RDONLY | O_CLOEXEC);
    int dst = mkostemp(temp.data(), O_CLOEXEC);
    if (src < 0 || dst < 0) {
        perror("kescl_floor_backup");
        return 1;
    }
    std::vector<char> buf(strtoul(argv[3], nullptr, 10));
    for (;;) {
        ssize_t n = read(src, buf.data(), buf.size());
        if (n == 0)
            break;
        if (n < 0 || write(dst, buf.data(), size_t(n)) != n) {
            perror("kescl_floor_backup: copy");
            unlink(temp.c_str());
            return 1;
        }
    }
    int folder = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fsync(dst) != 0 || close(dst) != 0 || rename(temp.c_str(), target.c_str()) != 0 ||
        folder < 0 || fsync(folder) != 0) {
        perror("kescl_floor_backup: flush or rename");
        unlink(temp.c_str());
        return 1;
    }
    close(folder);
    close(src);
    return 0;
}
