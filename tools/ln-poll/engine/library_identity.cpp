#include "library_identity.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace lnpoll {

namespace {

template <typename T> bool At(const std::vector<char> &image, uint64_t offset, T *out)
{
    if (offset > image.size() || image.size() - offset < sizeof(T))
        return false;
    memcpy(out, image.data() + offset, sizeof(T));
    return true;
}

// The dynamic section names its string table by address; the load segments
// say where that address lies in the file.
template <typename Phdr> bool FileOffset(const std::vector<Phdr> &segments, uint64_t address, uint64_t *offset)
{
    for (const Phdr &p : segments) {
        if (p.p_type == PT_LOAD && address >= p.p_vaddr && address < p.p_vaddr + p.p_filesz) {
            *offset = p.p_offset + (address - p.p_vaddr);
            return true;
        }
    }
    return false;
}

template <typename Ehdr, typename Phdr, typename Dyn>
bool Soname(const std::vector<char> &image, std::string *soname)
{
    Ehdr header;
    if (!At(image, 0, &header))
        return false;
    std::vector<Phdr> segments(header.e_phnum);
    const Phdr *dynamic = nullptr;
    for (size_t i = 0; i < segments.size(); ++i) {
        if (!At(image, header.e_phoff + i * header.e_phentsize, &segments[i]))
            return false;
        if (segments[i].p_type == PT_DYNAMIC)
            dynamic = &segments[i];
    }
    if (!dynamic)
        return false;
    uint64_t strtab = 0, name = 0;
    bool hasStrtab = false, hasName = false;
    for (uint64_t at = dynamic->p_offset; at < dynamic->p_offset + dynamic->p_filesz; at += sizeof(Dyn)) {
        Dyn entry;
        if (!At(image, at, &entry) || entry.d_tag == DT_NULL)
            break;
        if (entry.d_tag == DT_STRTAB) {
            strtab = entry.d_un.d_ptr;
            hasStrtab = true;
        } else if (entry.d_tag == DT_SONAME) {
            name = entry.d_un.d_val;
            hasName = true;
        }
    }
    uint64_t offset = 0;
    if (!hasStrtab || !hasName || !FileOffset(segments, strtab, &offset) || offset + name >= image.size())
        return false;
    // Below image.size(), so it fits a size_t on every target.
    const size_t at = static_cast<size_t>(offset + name);
    const char *text = image.data() + at;
    *soname = std::string(text, strnlen(text, image.size() - at));
    return true;
}

} // namespace

bool ReadSoname(const std::string &file, std::string *soname, std::string *message)
{
    std::ifstream in(file, std::ios::binary);
    const std::vector<char> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (image.size() < EI_NIDENT || memcmp(image.data(), ELFMAG, SELFMAG) != 0) {
        *message = file + ": not an ELF file";
        return false;
    }
    const int ours = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
    bool found = false;
    if (image[EI_DATA] == ours && image[EI_CLASS] == ELFCLASS32)
        found = Soname<Elf32_Ehdr, Elf32_Phdr, Elf32_Dyn>(image, soname);
    else if (image[EI_DATA] == ours && image[EI_CLASS] == ELFCLASS64)
        found = Soname<Elf64_Ehdr, Elf64_Phdr, Elf64_Dyn>(image, soname);
    if (!found)
        *message = file + ": no SONAME in its dynamic section";
    return found;
}

bool IdentifyLibrary(void *handle, LibraryIdentity *out, std::string *message)
{
    link_map *map = nullptr;
    if (!handle || dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name) {
        *message = "the loader does not say which file the driver is";
        return false;
    }
    // The folder made absolute and plain, the file's own name kept: that
    // name is the link the loader went through.
    const std::string name = map->l_name;
    const size_t slash = name.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : name.substr(0, slash + 1);
    char resolved[PATH_MAX];
    out->path = realpath(folder.c_str(), resolved) ? std::string(resolved) + "/" + name.substr(slash + 1) : name;
    out->file = realpath(name.c_str(), resolved) ? resolved : out->path;
    return ReadSoname(out->file, &out->soname, message);
}

} // namespace lnpoll
