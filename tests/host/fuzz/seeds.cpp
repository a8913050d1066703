// Seed inputs for the fuzz targets, made with the tests' own builders:
//   fuzz_seeds DIR   writes DIR/load_option, DIR/select_volume, DIR/line_editors,
//                    DIR/boot_entries, DIR/backup_name, DIR/replacement_record
// (the PE target's seeds are the PE fixtures that real tool chains made).
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "load_option_builder.h"
#include "volume_table.h"

using fixture::Bytes;
using fixture::operator+;

namespace {

// Creates the target's directory on each call and ignores the result, since from the second seed
// on it already exists. mkdir makes one level only, so the parent must be there first. A file that
// cannot be opened or written whole ends the program with status 1.
void write(const std::string &dir, const std::string &name, const Bytes &bytes)
{
  ::mkdir(dir.c_str(), 0755);
  const std::string path = dir + "/" + name;
  FILE *f = std::fopen(path.c_str(), "wb");
  // The null test comes first, so fwrite never sees a null stream; a short write counts as a
  // failure too.
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
    std::perror(path.c_str());
    std::exit(1);
  }
  std::fclose(f);
}

// Keys as the targets read them: scan code, character low and high byte.
Bytes keys(const std::string &text)
{
  // Three bytes a key, the unit type_keys steps by, so "1\r" becomes six bytes.
  Bytes out;
  for (char c : text) {
    switch (c) {
      case '\e':
        // 0xF7 is at least 0xE0, so type_keys keeps its low five bits: 0xF7 & 0x1F = 0x17, the
        // UEFI scan code of ESC. 0xEF gives 0x0F, F5, in the same way.
        out.insert(out.end(), {0xF7, 0, 0});   // ESC
        break;
      case '\f':
        out.insert(out.end(), {0xEF, 0, 0});   // F5
        break;
      default:
        // A first byte of 0 is below 0xE0 and reads back as scan code 0. Return and backspace take
        // this path as plain characters.
        out.insert(out.end(), {0, static_cast<uint8_t>(c), 0});
    }
  }
  return out;
}

// The struct's bytes in host layout, which the target copies straight back into a RESCUE_VOLUME.
Bytes record(const RESCUE_VOLUME &v)
{
  const auto *p = reinterpret_cast<const uint8_t *>(&v);
  return Bytes(p, p + sizeof(v));
}

}  // namespace

int main(int argc, char **argv)
{
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  ::mkdir(dir.c_str(), 0755);

  const std::string lo = dir + "/load_option";
  write(lo, "windows", fixture::loader_option(u"Windows Boot Manager",
                                          u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi", {},
                                          Bytes{'W', 0, 'I', 0, 'N', 0}));
  write(lo, "own", fixture::loader_option(u"Tarvex Disk Encryption loader",
                                      u"\\EFI\\Tarvex\\Boot\\vyrldr.efi"));
  write(lo, "two_files", fixture::load_option(1, u"x", fixture::hard_drive_node() +
                                                       fixture::file_node(u"\\EFI") +
                                                       fixture::file_node(u"\\Boot\\bootmgfw.efi") +
                                                       fixture::end_node()));
  write(lo, "no_path", fixture::load_option(1, u"empty", fixture::end_node()));
  write(lo, "short_node", fixture::load_option(1, u"d", fixture::raw_node(4, 1, 2) +
                                                        fixture::end_node()));
  // FilePathListLength against the nodes: the end node only in the optional
  // data, a list that ends inside the file node, one longer than the record.
  const Bytes windows_nodes = fixture::hard_drive_node() +
                              fixture::file_node(u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi");
  write(lo, "end_in_optional_data",
        fixture::load_option(1, u"W", windows_nodes, fixture::end_node()));
  Bytes cut_list = fixture::load_option(1, u"W", windows_nodes + fixture::end_node());
  cut_list[4] = static_cast<uint8_t>(windows_nodes.size() - 6);
  write(lo, "list_inside_file_node", cut_list);
  Bytes long_list = fixture::load_option(1, u"W", windows_nodes + fixture::end_node());
  long_list[4] = static_cast<uint8_t>(long_list[4] + 1);
  write(lo, "list_past_record", long_list);

  const std::string sv = dir + "/select_volume";
  const Bytes two = record(volume('C', 1, 1, 1, 0, 0x0001, 1 * MiB, 100 * MiB)) +
                    record(volume(0, 0, 0, 3, 507, 0x1A2B, 2048 * MiB, 5000 * MiB));
  write(sv, "remove_second", Bytes{0, 2} + two + keys("2\ry\r\e"));
  write(sv, "decrypt_first", Bytes{4, 2} + two + keys("1\r\e"));
  write(sv, "hibernated", Bytes{5, 2} + two + keys("y\r1\r\e"));
  Bytes many = {0, 25};
  for (int i = 0; i < 25; i++) {
    many = many + record(volume('D' + i % 20, 0, 1, 2, i * 400, i, i * MiB, 2 * i * MiB));
  }
  write(sv, "pages", many + keys("xx12\r\e"));

  // select_volume alone: 300 records, a count of 300 (44 rows), or 44 of
  // them with a count of 0x12C.
  Bytes three_hundred;
  for (int i = 0; i < 300; i++) {
    three_hundred = three_hundred + record(volume('C' + i % 20, 0, 1, 1, i, i, i * MiB, 2 * i * MiB));
  }
  write(sv, "alone_300", Bytes{8, 0x2C, 0x01, 0x2C, 0x01, 0, 0} + three_hundred + keys("44\r"));
  write(sv, "alone_44_of_300", Bytes{8, 44, 0, 0x2C, 0x01, 0, 0} +
                                   Bytes(three_hundred.begin(), three_hundred.begin() + 44 * 40) +
                                   keys("2\r"));

  // BootOrder, then Boot#### each after its number; every chunk after its
  // 16-bit length.
  auto chunk = [](const Bytes &bytes) {
    return Bytes{static_cast<uint8_t>(bytes.size()), static_cast<uint8_t>(bytes.size() >> 8)} +
           bytes;
  };
  auto numbered = [&](uint16_t number, const Bytes &option) {
    return chunk(Bytes{static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8)} + option);
  };
  const Bytes windows = fixture::loader_option(u"Windows Boot Manager",
                                               u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi");
  const Bytes own = fixture::loader_option(u"Tarvex Disk Encryption loader",
                                           u"\\EFI\\Tarvex\\Boot\\vyrldr.efi");
  const Bytes other = fixture::loader_option(u"Other", u"\\EFI\\Other\\other.efi");
  const std::string be = dir + "/boot_entries";
  const Bytes menu = chunk(Bytes{3, 0, 0, 0, 1, 0}) + numbered(0, windows) + numbered(3, own) +
                     numbered(1, other);
  for (uint8_t op = 0; op < 4; op++) {
    write(be, "menu_" + std::to_string(op), Bytes{op} + menu);
  }
  write(be, "windows_only", Bytes{0} + chunk(Bytes{0, 0}) + numbered(0, windows));

  // Flags, the clock, then backups: number and kind.
  const std::string bn = dir + "/backup_name";
  write(bn, "clock", Bytes{0, 56, 6, 15, 12, 30, 0});
  write(bn, "clock_taken", Bytes{2, 56, 6, 15, 12, 30, 0});
  write(bn, "no_clock", Bytes{1, 0, 0, 0, 0, 0, 0} + Bytes{0, 0, 0, 0, 0} + Bytes{1, 0, 0, 0, 1} +
                            Bytes{2, 0, 0, 0, 2} + Bytes{4, 0, 0, 0, 0});

  // Flags, then a record: version 2, the driver (5) replaced from the
  // stick, kept aside; its Delete under way; a stale one; an idle one.
  const std::string rr = dir + "/replacement_record";
  const Bytes sizes(24, 6);
  write(rr, "replacing_driver", Bytes{5, 2, 5, 0, 0xFF, 0xFE, 0x05, 0, 0, 0, 0, 0, 0} + sizes);
  write(rr, "deleting_driver", Bytes{1, 2, 5, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0} + sizes);
  write(rr, "loader_from_backup", Bytes{33, 2, 0, 2, 2, 2, 0x05, 0, 0, 0, 0, 0, 0} + sizes);
  write(rr, "idle", Bytes{0, 2, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0} + Bytes(24, 0));

  const std::string le = dir + "/line_editors";
  write(le, "password", Bytes{0, 0, 1, 64} + keys("Secret-1\b2\f\f\r"));
  write(le, "visible_password", Bytes{0, 1, 6, 64} + keys("abc\r" "defghi\r"));
  write(le, "yes", Bytes{1, 0, 0, 0} + keys("n\by\r"));
  write(le, "recovery_code", Bytes{2, 0, 0, 0} +
                                 keys("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnop\r" "q\r"));
  write(le, "number", Bytes{3, 2, 0, 0} + keys("7\b12\r"));
  return 0;
}
