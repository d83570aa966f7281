/*
 * Finds one section of a 64-bit ELF file by name and copies its bytes. The header locates the
 * section table, and the name-string section gives each section's name. The first match is read.
 * Every offset and size is checked against the file size before use.
 */
#include "ElfSection.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "Encoding.h"

namespace platform {

bool ReadElfSection(const std::wstring& file, const std::string& section, std::string& out) {
  out.clear();
  std::ifstream in(ToUtf8(file), std::ios::binary);
  if (!in) return false;
  Elf64_Ehdr eh{};
  if (!in.read(reinterpret_cast<char*>(&eh), sizeof eh)) return false;
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 || eh.e_shstrndx >= eh.e_shnum)
    return false;

  in.seekg(0, std::ios::end);
  const uint64_t fileSize = static_cast<uint64_t>(in.tellg());
  // Subtracting instead of adding keeps the bound from overflowing on large offsets.
  if (eh.e_shoff > fileSize || static_cast<uint64_t>(eh.e_shnum) * sizeof(Elf64_Shdr) > fileSize - eh.e_shoff)
    return false;
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  in.seekg(static_cast<std::streamoff>(eh.e_shoff));
  if (!in.read(reinterpret_cast<char*>(sections.data()), sections.size() * sizeof(Elf64_Shdr))) return false;

  auto readRange = [&](uint64_t offset, uint64_t size, std::string& buf) {
    if (offset > fileSize || size > fileSize - offset) return false;
    buf.resize(size);
    in.seekg(static_cast<std::streamoff>(offset));
    return size == 0 || static_cast<bool>(in.read(&buf[0], static_cast<std::streamsize>(size)));
  };

  const Elf64_Shdr& names = sections[eh.e_shstrndx];
  std::string strtab;
  if (!readRange(names.sh_offset, names.sh_size, strtab)) return false;
  for (const auto& sh : sections) {
    if (sh.sh_name >= strtab.size()) continue;
    // Compares at most to the end of the string table, so a name without a terminator is not read
    // past it.
    if (std::strncmp(strtab.c_str() + sh.sh_name, section.c_str(), strtab.size() - sh.sh_name) != 0) continue;
    // SHT_NOBITS sections occupy no bytes in the file, so there is nothing to copy.
    if (sh.sh_type == SHT_NOBITS) return false;
    return readRange(sh.sh_offset, sh.sh_size, out);
  }
  return false;
}

}  // namespace platform
