// Stand-in for the Windows boot manager: reports on one console line where
// it was loaded from and the load options it was given, then powers the
// machine off, so a test sees exactly what the hand-off passed on.
#include "tests/firmware/fw_support.h"

// Load option header: attributes (4 bytes), file path list length (2 bytes),
// then the description at byte 6.
#define LOAD_OPTION_DESCRIPTION_OFFSET 6

// Stops at the terminator or after max_chars, whichever comes first. Characters outside printable
// ASCII become '?', so control characters cannot break up the console line.
static void add_ascii_of(fw_text *line, const CHAR16 *text, UINTN max_chars)
{
  CHAR8 one[2] = {0, 0};
  for (UINTN i = 0; i < max_chars && text[i] != 0; i++) {
    one[0] = text[i] >= 0x20 && text[i] < 0x7F ? (CHAR8)text[i] : '?';
    fw_text_add(line, one);
  }
}

static void add_path_text(fw_text *line, const EFI_DEVICE_PATH_PROTOCOL *path)
{
  // The conversion allocates its result, so it is freed here; a null result is shown as "?".
  CHAR16 *text = ConvertDevicePathToText(path, FALSE, FALSE);
  if (text == nullptr) {
    fw_text_add(line, "?");
    return;
  }
  add_ascii_of(line, text, MAX_UINTN);
  FreePool(text);
}

// The option's nodes, each as type/subtype/length:text, bounded by the record.
static void add_option_nodes(fw_text *line, const UINT8 *nodes, UINTN size)
{
  UINTN at = 0;
  BOOLEAN first = TRUE;
  // A node header must fit before its fields are read. The subtraction cannot wrap, because at
  // grows only by lengths already checked against the space left.
  while (size - at >= sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    const EFI_DEVICE_PATH_PROTOCOL *node =
      reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(nodes + at);
    UINTN length = DevicePathNodeLength(node);
    fw_text_add(line, first ? "" : " ");
    first = FALSE;
    fw_text_add_number(line, node->Type);
    fw_text_add(line, "/");
    fw_text_add_number(line, node->SubType);
    fw_text_add(line, "/");
    fw_text_add_number(line, length);
    // A length below the header size could stall the loop, as zero would never advance it, and one
    // beyond the remaining bytes would lead outside the list. The numbers are already printed, so
    // the bad length stays visible.
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || length > size - at) {
      fw_text_add(line, ":malformed");
      return;
    }
    // The text is for people; type, subtype and length are what tests compare.
    CHAR16 *text = ConvertDeviceNodeToText(node, FALSE, FALSE);
    fw_text_add(line, ":");
    if (text != nullptr) {
      add_ascii_of(line, text, MAX_UINTN);
      FreePool(text);
    }
    // Only the end of the entire path stops the walk; an end-of-instance node is listed and the
    // next instance follows.
    if (IsDevicePathEndType(node) && node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      return;
    }
    at += length;
  }
  fw_text_add(line, first ? "none" : " unterminated");
}

static void add_load_options(fw_text *line, const UINT8 *options, UINTN size)
{
  fw_text_add(line, " options_size=");
  fw_text_add_number(line, size);
  // The smallest record examined is 8 bytes: the 6-byte header and an empty description's
  // terminator. Shorter options get only their size reported.
  if (options == nullptr || size < LOAD_OPTION_DESCRIPTION_OFFSET + sizeof(CHAR16)) {
    return;
  }
  // Load options are plain bytes with no promised alignment, so the fields are read with unaligned
  // helpers.
  UINT32 attributes = ReadUnaligned32(reinterpret_cast<const UINT32 *>(options));
  UINT16 list_length = ReadUnaligned16(reinterpret_cast<const UINT16 *>(options + 4));
  CHAR8 number[16];
  AsciiSPrint(number, sizeof(number), "0x%x", attributes);
  fw_text_add(line, " attributes=");
  fw_text_add(line, number);
  fw_text_add(line, " description=\"");
  // The description runs to its terminator, which must lie within the record.
  UINTN chars_room = (size - LOAD_OPTION_DESCRIPTION_OFFSET) / sizeof(CHAR16);
  UINTN chars = 0;
  CHAR16 c = 0;
  CHAR16 piece[2] = {0, 0};
  for (; chars < chars_room; chars++) {
    CopyMem(&c, options + LOAD_OPTION_DESCRIPTION_OFFSET + chars * sizeof(CHAR16), sizeof(c));
    if (c == 0) {
      break;
    }
    piece[0] = c;
    add_ascii_of(line, piece, 1);
  }
  fw_text_add(line, "\"");
  if (chars == chars_room) {
    fw_text_add(line, " description_unterminated");
    return;
  }
  // The extra character skips the terminator. A description of "ab" puts the list at 6 + 3 * 2 =
  // 12.
  UINTN list_at = LOAD_OPTION_DESCRIPTION_OFFSET + (chars + 1) * sizeof(CHAR16);
  fw_text_add(line, " file_path_list_length=");
  fw_text_add_number(line, list_length);
  // list_at cannot exceed size, since the terminator was found inside the record, so this
  // subtraction does not wrap.
  if (list_length > size - list_at) {
    fw_text_add(line, " file_path_list_overruns");
    return;
  }
  fw_text_add(line, " nodes=[");
  add_option_nodes(line, options + list_at, list_length);
  fw_text_add(line, "] optional_data_size=");
  // What follows the list is optional data: with size 100, list_at 32 and a list of 50 bytes, 18
  // remain.
  fw_text_add_number(line, size - list_at - list_length);
}

// Collects the whole report before printing, so that it comes out as one line. The machine is
// powered off even when the report could not be built.
extern "C" EFI_STATUS EFIAPI winboot_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table)
{
  (void)system_table;
  fw_text line;
  fw_text_init(&line);
  fw_text_add(&line, "Windows Boot Manager stand-in: device=");
  EFI_LOADED_IMAGE_PROTOCOL *loaded = nullptr;
  EFI_STATUS status = gBS->HandleProtocol(image, &gEfiLoadedImageProtocolGuid,
                                          reinterpret_cast<VOID **>(&loaded));
  if (EFI_ERROR(status)) {
    fw_text_add(&line, "? file=? no loaded image");
  } else {
    EFI_DEVICE_PATH_PROTOCOL *device = DevicePathFromHandle(loaded->DeviceHandle);
    if (device != nullptr) {
      add_path_text(&line, device);
    } else {
      fw_text_add(&line, "none");
    }
    fw_text_add(&line, " file=");
    if (loaded->FilePath != nullptr) {
      add_path_text(&line, loaded->FilePath);
    } else {
      fw_text_add(&line, "none");
    }
    add_load_options(&line, static_cast<const UINT8 *>(loaded->LoadOptions),
                     loaded->LoadOptionsSize);
  }
  // The text keeps its own failure flag, so one check here covers all the additions above.
  if (line.failed) {
    AsciiPrint("Windows Boot Manager stand-in: out of memory\n");
  } else {
    fw_print_long(line.data, line.length);
    AsciiPrint("\n");
  }
  fw_text_free(&line);
  gRT->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}
