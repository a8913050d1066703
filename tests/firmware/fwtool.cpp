// Test tool: runs the commands of \fwtool.txt on its own volume, one per
// line, prints every result on the console and powers the machine off.
// It seeds and reads the firmware's boot entries and drives the driver
// simulator and other images, so a test can set up and check a machine in
// a boot of its own.
//
//   dump                              BootCurrent, BootNext, BootOrder and every Boot####
//   get NAME                          one global variable
//   set NAME ATTRIBUTES HEX           write a global variable (HEX "-" is empty)
//   delete NAME
//   prepend-bootorder XXXX [YYYY..]   these entries first, the rest of BootOrder after them
//   bootnext-current                  BootNext := BootCurrent
//   load-driver [esp:]PATH            LoadImage and StartImage, then bind VYR_DRV_PROTOCOL
//   drv OPERATION [ARGUMENTS]         call an operation of the bound protocol
//                                     (rescue_volume_decrypt_next_mb [N [quiet]]: N steps,
//                                     quiet: a bare loop that prints only the last answer)
//   start [esp:]PATH [VARIABLE]       start an image, with a variable's data as load options
//   keys N                            read N key strokes and print their codes
//   enroll PK|KEK|db|dbx FILE         write a Secure Boot variable from a signed list
//                                     (an authenticated write, as sign-efi-sig-list makes it)
//   echo WORDS
// Paths without esp: are on the tool's own volume; esp: is the first volume
// holding \EFI\Microsoft\Boot\bootmgfw.efi.
#include "tests/firmware/fw_support.h"
#include "preboot/vyr_drv_protocol.h"

extern "C" {
#include <Guid/ImageAuthentication.h>
}

#define SCRIPT_PATH STR16("\\fwtool.txt")
// Most data bytes one set command can write, which is 16384 hexadecimal digits.
#define VARIABLE_MAX 8192
// Counts the terminator, so a name has at most 63 characters.
#define VARIABLE_NAME_CHARS 64

// Set by fwtool_main before the first script line runs. The image is the parent of the images
// loaded later, and the device is where paths without a prefix are looked up.
static EFI_HANDLE own_image;
static EFI_HANDLE own_device;
// Null until load-driver has bound a protocol; it then stays bound for the drv lines that follow.
static VYR_DRV_PROTOCOL *drv;

static void print_status(const CHAR8 *what, const CHAR8 *name, EFI_STATUS status)
{
  AsciiPrint("fwtool: %a %a status=0x%x\n", what, name, status);
}

// Widens a script word into the UTF-16 name the variable services take, terminator included. An
// empty or overlong word is refused, so the fixed name buffers of the callers cannot overflow.
static BOOLEAN variable_name(const CHAR8 *word, CHAR16 *name)
{
  UINTN length = AsciiStrLen(word);
  if (length == 0 || length >= VARIABLE_NAME_CHARS) {
    return FALSE;
  }
  for (UINTN i = 0; i <= length; i++) {
    name[i] = (CHAR16)(UINT8)word[i];
  }
  return TRUE;
}

// Builds the whole line before printing, because a variable's data in hexadecimal can be far
// longer than one AsciiPrint call can take. Empty data is shown as "-", the same notation set
// accepts.
static void print_variable(const CHAR16 *name, UINT32 attributes, const UINT8 *data, UINTN size)
{
  fw_text line;
  fw_text_init(&line);
  fw_text_add(&line, "fwtool: var ");
  CHAR8 ascii[VARIABLE_NAME_CHARS];
  UnicodeStrToAsciiStrS(name, ascii, sizeof(ascii));
  fw_text_add(&line, ascii);
  CHAR8 number[16];
  AsciiSPrint(number, sizeof(number), "0x%x", attributes);
  fw_text_add(&line, " attributes=");
  fw_text_add(&line, number);
  fw_text_add(&line, " size=");
  fw_text_add_number(&line, size);
  fw_text_add(&line, " data=");
  if (size == 0) {
    fw_text_add(&line, "-");
  }
  fw_text_add_hex(&line, data, size);
  // One test covers all the appends above, as a failed growth sticks. The name is printed from its
  // own array, which does not depend on the text buffer.
  if (line.failed) {
    AsciiPrint("fwtool: var %a out of memory\n", ascii);
  } else {
    fw_print_long(line.data, line.length);
    AsciiPrint("\n");
  }
  fw_text_free(&line);
}

// Asks for the size first and then for the data, in a pool buffer the caller frees. On failure
// data and size are left as they were, so callers start them at null and zero.
static EFI_STATUS read_variable(const CHAR16 *name, UINT8 **data, UINTN *size, UINT32 *attributes)
{
  UINTN length = 0;
  EFI_STATUS status = gRT->GetVariable(const_cast<CHAR16 *>(name), &gEfiGlobalVariableGuid,
                                       nullptr, &length, nullptr);
  // With no room offered, EFI_BUFFER_TOO_SMALL is the answer that means the variable exists, and
  // length then holds its size.
  if (status != EFI_BUFFER_TOO_SMALL) {
    return EFI_ERROR(status) ? status : EFI_NOT_FOUND;  // an empty variable is not stored
  }
  UINT8 *buffer = static_cast<UINT8 *>(AllocatePool(length));
  if (buffer == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  status = gRT->GetVariable(const_cast<CHAR16 *>(name), &gEfiGlobalVariableGuid, attributes,
                            &length, buffer);
  if (EFI_ERROR(status)) {
    FreePool(buffer);
    return status;
  }
  *data = buffer;
  *size = length;
  return EFI_SUCCESS;
}

// A missing variable still gets a line of its own, so a test can tell an absent variable from one
// that was not asked for.
static void show_variable(const CHAR16 *name)
{
  UINT8 *data = nullptr;
  UINTN size = 0;
  UINT32 attributes = 0;
  EFI_STATUS status = read_variable(name, &data, &size, &attributes);
  if (EFI_ERROR(status)) {
    CHAR8 ascii[VARIABLE_NAME_CHARS];
    UnicodeStrToAsciiStrS(name, ascii, sizeof(ascii));
    AsciiPrint("fwtool: var %a missing status=0x%x\n", ascii, status);
    return;
  }
  print_variable(name, attributes, data, size);
  FreePool(data);
}

// Lower-case digits are left out on purpose of the name test below: boot entry names are written
// with upper-case digits, so Boot000A matches and Boot000a does not.
static BOOLEAN is_hex_digit(CHAR16 c)
{
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// The length is tested first so that the four digit positions exist. BootNext also has eight
// characters, but its N is no hexadecimal digit, and BootOrder is one character too long.
static BOOLEAN is_boot_entry_name(const CHAR16 *name)
{
  return StrLen(name) == 8 && StrnCmp(name, STR16("Boot"), 4) == 0 && is_hex_digit(name[4]) &&
         is_hex_digit(name[5]) && is_hex_digit(name[6]) && is_hex_digit(name[7]);
}

// Prints the three fixed variables, then walks all variable names of the firmware and shows the
// boot entries among them. They come in the firmware's own order, not sorted by number.
static void command_dump()
{
  show_variable(STR16("BootCurrent"));
  show_variable(STR16("BootNext"));
  show_variable(STR16("BootOrder"));
  // In bytes, so room for 128 characters. The zeroed buffer matters: an empty name is what tells
  // GetNextVariableName to begin at the first variable.
  UINTN capacity = 256;
  CHAR16 *name = static_cast<CHAR16 *>(AllocateZeroPool(capacity));
  if (name == nullptr) {
    AsciiPrint("fwtool: dump out of memory\n");
    return;
  }
  EFI_GUID guid;
  for (;;) {
    // The call overwrites size, so it is set anew from the buffer's capacity each time round.
    UINTN size = capacity;
    EFI_STATUS status = gRT->GetNextVariableName(&size, name, &guid);
    if (status == EFI_BUFFER_TOO_SMALL) {
      // The buffer also holds the previous name, from which the search goes on. ReallocatePool
      // carries it over, and on failure leaves the old buffer in place for the FreePool at the
      // end.
      CHAR16 *grown = static_cast<CHAR16 *>(ReallocatePool(capacity, size, name));
      if (grown == nullptr) {
        AsciiPrint("fwtool: dump out of memory\n");
        break;
      }
      name = grown;
      capacity = size;
      continue;
    }
    if (status == EFI_NOT_FOUND) {
      break;
    }
    if (EFI_ERROR(status)) {
      AsciiPrint("fwtool: dump GetNextVariableName status=0x%x\n", status);
      break;
    }
    // The walk covers the variables of all vendors, so the GUID is compared too; another vendor's
    // variable may carry the same name.
    if (CompareGuid(&guid, &gEfiGlobalVariableGuid) && is_boot_entry_name(name)) {
      show_variable(name);
    }
  }
  FreePool(name);
}

// Arguments are checked from left to right, and nothing is written unless all three are there. The
// attributes are parsed as 64 bits and must fit the 32 that SetVariable takes.
static void command_set(CHAR8 *cursor)
{
  CHAR8 *name_word = nullptr, *attributes_word = nullptr, *hex_word = nullptr;
  CHAR16 name[VARIABLE_NAME_CHARS];
  UINT64 attributes = 0;
  if (!fw_next_word(&cursor, &name_word) || !variable_name(name_word, name) ||
      !fw_next_word(&cursor, &attributes_word) || !fw_parse_number(attributes_word, &attributes) ||
      attributes > MAX_UINT32 || !fw_next_word(&cursor, &hex_word)) {
    AsciiPrint("fwtool: set needs NAME ATTRIBUTES HEX\n");
    return;
  }
  UINT8 *data = static_cast<UINT8 *>(AllocatePool(VARIABLE_MAX));
  UINTN size = 0;
  if (data == nullptr) {
    print_status("set", name_word, EFI_OUT_OF_RESOURCES);
    return;
  }
  if (!fw_parse_hex(hex_word, data, VARIABLE_MAX, &size)) {
    AsciiPrint("fwtool: set %a: bad hex data\n", name_word);
  } else {
    // The firmware's answer is printed as it comes, so a test can also check that a write is
    // refused. Size 0, from "-", asks the firmware to delete the variable.
    print_status("set", name_word,
                 gRT->SetVariable(name, &gEfiGlobalVariableGuid, (UINT32)attributes, size, data));
  }
  FreePool(data);
}

static void command_delete(CHAR8 *cursor)
{
  CHAR8 *name_word = nullptr;
  CHAR16 name[VARIABLE_NAME_CHARS];
  if (!fw_next_word(&cursor, &name_word) || !variable_name(name_word, name)) {
    AsciiPrint("fwtool: delete needs NAME\n");
    return;
  }
  // Zero attributes and zero size are how SetVariable is told to delete. A name that does not
  // exist shows up as an error status.
  print_status("delete", name_word,
               gRT->SetVariable(name, &gEfiGlobalVariableGuid, 0, 0, nullptr));
}

#define BOOT_ORDER_MAX 256
// The attributes of the standard boot variables: kept over a reset and reachable both before and
// after the operating system starts. SetVariable refuses to change an existing variable under
// different attributes.
#define NV_BS_RT (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | \
                  EFI_VARIABLE_RUNTIME_ACCESS)

// Collects the given entries, then appends those of the old order that are not yet in the list.
// With 0003 given and an old order of 0001, 0003, 0002, the result is 0003, 0001, 0002.
static void command_prepend_bootorder(CHAR8 *cursor)
{
  UINT16 order[BOOT_ORDER_MAX];
  UINTN count = 0;
  CHAR8 *word = nullptr;
  while (fw_next_word(&cursor, &word)) {
    UINT8 bytes[2];
    UINTN length = 0;
    // The length test also turns away "-", which fw_parse_hex would accept as an empty string and
    // leave bytes unset.
    if (count == BOOT_ORDER_MAX || AsciiStrLen(word) != 4 ||
        !fw_parse_hex(word, bytes, sizeof(bytes), &length)) {
      AsciiPrint("fwtool: prepend-bootorder needs four-digit entry numbers\n");
      return;
    }
    // The word is written high digits first, so "0102" becomes entry 0x0102; the variable itself
    // stores the low byte first, as the loop below reads it.
    order[count++] = (UINT16)((bytes[0] << 8) | bytes[1]);
  }
  UINT8 *old = nullptr;
  UINTN old_size = 0;
  UINT32 attributes = 0;
  // An order that cannot be read counts as empty, and the given entries then make up the whole new
  // one.
  if (EFI_ERROR(read_variable(STR16("BootOrder"), &old, &old_size, &attributes))) {
    old = nullptr;
    old_size = 0;
  }
  // i grows by two only while two bytes are left, so the unsigned difference cannot wrap. An odd
  // last byte is ignored.
  for (UINTN i = 0; old_size - i >= sizeof(UINT16); i += sizeof(UINT16)) {
    UINT16 entry = (UINT16)(old[i] | (old[i + 1] << 8));
    BOOLEAN listed = FALSE;
    // The search covers old entries already appended as well, so a number repeated in the old
    // order is kept once.
    for (UINTN j = 0; j < count; j++) {
      listed = listed || order[j] == entry;
    }
    if (!listed && count < BOOT_ORDER_MAX) {
      order[count++] = entry;
    }
  }
  if (old != nullptr) {
    FreePool(old);
  }
  print_status("prepend-bootorder", "BootOrder",
               gRT->SetVariable(const_cast<CHAR16 *>(STR16("BootOrder")), &gEfiGlobalVariableGuid,
                                NV_BS_RT, count * sizeof(UINT16), order));
}

// Makes the firmware boot the present entry again at the next start. BootNext holds for one boot,
// and BootOrder stays untouched.
static void command_bootnext_current()
{
  UINT8 *current = nullptr;
  UINTN size = 0;
  UINT32 attributes = 0;
  EFI_STATUS status = read_variable(STR16("BootCurrent"), &current, &size, &attributes);
  if (!EFI_ERROR(status)) {
    // Both variables hold one 16-bit entry number, so the bytes are copied without being decoded;
    // another size is refused.
    status = size == sizeof(UINT16)
               ? gRT->SetVariable(const_cast<CHAR16 *>(STR16("BootNext")), &gEfiGlobalVariableGuid,
                                  NV_BS_RT, size, current)
               : EFI_BAD_BUFFER_SIZE;
    FreePool(current);
  }
  print_status("bootnext-current", "BootNext", status);
}

// Device and path of [esp:]PATH.
static EFI_STATUS resolve_path(const CHAR8 *word, EFI_HANDLE *device, CHAR16 *path)
{
  if (AsciiStrnCmp(word, "esp:", 4) == 0) {
    EFI_FILE_PROTOCOL *root = nullptr;
    EFI_STATUS status = fw_open_esp_volume(&root, device);
    if (EFI_ERROR(status)) {
      return status;
    }
    // The root was opened to find the device, which is all the device path needs, so it is closed
    // before the image is loaded.
    root->Close(root);
    word += 4;
  } else {
    *device = own_device;
  }
  return fw_ascii_path(word, path) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

// Turns a script path into a loaded but not yet started image, which leaves command_start time to
// attach load options in between.
static EFI_STATUS load_image(const CHAR8 *word, EFI_HANDLE *image)
{
  EFI_HANDLE device = nullptr;
  CHAR16 path[FW_PATH_CHARS];
  EFI_STATUS status = resolve_path(word, &device, path);
  if (EFI_ERROR(status)) {
    return status;
  }
  EFI_DEVICE_PATH_PROTOCOL *file_path = FileDevicePath(device, path);
  if (file_path == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // FALSE means this is no boot manager request, so the path has to name the file exactly. Without
  // a source buffer the firmware reads the file through that path itself.
  status = gBS->LoadImage(FALSE, own_image, file_path, nullptr, 0, image);
  FreePool(file_path);
  return status;
}

// Starts the driver and then looks its protocol up in the handle database, so what counts is what
// was installed, not merely that the image ran.
static void command_load_driver(CHAR8 *cursor)
{
  CHAR8 *word = nullptr;
  if (!fw_next_word(&cursor, &word)) {
    AsciiPrint("fwtool: load-driver needs a path\n");
    return;
  }
  EFI_HANDLE image = nullptr;
  EFI_STATUS status = load_image(word, &image);
  if (!EFI_ERROR(status)) {
    status = gBS->StartImage(image, nullptr, nullptr);
  }
  print_status("load-driver", word, status);
  // A driver that fails to load or start ends the command here and leaves an earlier binding in
  // place.
  if (EFI_ERROR(status)) {
    return;
  }
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  // On success the list has at least one handle, so the first can be taken without a look at
  // count. The printed line shows how many there are and whether the first is the image's own
  // handle.
  status = gBS->LocateHandleBuffer(ByProtocol, &gVyrDrvProtocolGuid, nullptr, &count, &handles);
  if (!EFI_ERROR(status)) {
    status = gBS->HandleProtocol(handles[0], &gVyrDrvProtocolGuid, reinterpret_cast<VOID **>(&drv));
    AsciiPrint("fwtool: driver protocol handles=%u on_image=%a\n", (UINT32)count,
               handles[0] == image ? "yes" : "no");
    FreePool(handles);
  }
  if (EFI_ERROR(status)) {
    // Clears a stale or half-made binding, so that later drv lines report that no driver is bound.
    drv = nullptr;
    AsciiPrint("fwtool: driver protocol missing status=0x%x\n", status);
    return;
  }
  AsciiPrint("fwtool: driver revision=%u\n", drv->revision);
}

static void print_volume(const RESCUE_VOLUME *volume)
{
  fw_text line;
  fw_text_init(&line);
  // The letter needs a terminator to be added as text. A volume without one has 0 here and is
  // shown as "-".
  CHAR8 letter[2] = {(CHAR8)volume->letter, 0};
  fw_text_add(&line, "fwtool: volume letter=");
  fw_text_add(&line, volume->letter != 0 ? letter : "-");
  fw_text_add(&line, " system=");
  fw_text_add_number(&line, volume->system);
  fw_text_add(&line, " found=");
  fw_text_add_number(&line, volume->found);
  fw_text_add(&line, " algorithm=");
  fw_text_add_number(&line, volume->algorithm);
  fw_text_add(&line, " progress=");
  fw_text_add_number(&line, volume->progress);
  fw_text_add(&line, " volume_id=");
  fw_text_add_hex(&line, volume->volume_id, VYR_VOLUME_ID_SIZE);
  fw_text_add(&line, " offset=");
  fw_text_add_number(&line, volume->offset);
  fw_text_add(&line, " size=");
  fw_text_add_number(&line, volume->size);
  if (!line.failed) {
    fw_print_long(line.data, line.length);
    AsciiPrint("\n");
  }
  fw_text_free(&line);
}

// Reads the volume id and offset that together name a volume. The id must have its full length:
// fw_parse_hex alone would also accept a shorter one or "-". The cursor moves past what was read.
static BOOLEAN volume_address(CHAR8 **cursor, UINT8 *volume_id, UINT64 *offset)
{
  CHAR8 *id_word = nullptr, *offset_word = nullptr;
  UINTN length = 0;
  return fw_next_word(cursor, &id_word) &&
         fw_parse_hex(id_word, volume_id, VYR_VOLUME_ID_SIZE, &length) &&
         length == VYR_VOLUME_ID_SIZE && fw_next_word(cursor, &offset_word) &&
         fw_parse_number(offset_word, offset);
}

// Matches the operation by name, calls it and prints the status with any results. An argument is
// read after its operation's name has matched, because && stops at the first FALSE. When one is
// missing, the later names do not match either, and the line ends in the final message.
static void command_drv(CHAR8 *cursor)
{
  CHAR8 *op = nullptr;
  if (!fw_next_word(&cursor, &op)) {
    AsciiPrint("fwtool: drv needs an operation\n");
    return;
  }
  if (drv == nullptr) {
    AsciiPrint("fwtool: drv %a: no driver bound\n", op);
    return;
  }
  CHAR8 *a = nullptr, *b = nullptr, *c = nullptr;
  BOOLEAN value = FALSE;
  EFI_STATUS status = EFI_SUCCESS;
  // The four yes-or-no queries share one signature, so they are picked by pointer and called and
  // printed in a single place.
  VYR_DRV_GET_FLAG flag = nullptr;
  if (fw_words_equal(op, "is_password_required")) {
    flag = drv->is_password_required;
  } else if (fw_words_equal(op, "is_password_exist")) {
    flag = drv->is_password_exist;
  } else if (fw_words_equal(op, "is_change_password_required")) {
    flag = drv->is_change_password_required;
  } else if (fw_words_equal(op, "rescue_is_hibernation")) {
    flag = drv->rescue_is_hibernation;
  }
  if (flag != nullptr) {
    status = flag(&value);
    AsciiPrint("fwtool: drv %a status=0x%x value=%u\n", op, status, (UINT32)value);
  } else if (fw_words_equal(op, "check_password") && fw_next_word(&cursor, &a)) {
    status = drv->check_password(a, AsciiStrLen(a));
    AsciiPrint("fwtool: drv %a status=0x%x\n", op, status);
  } else if (fw_words_equal(op, "change_password") && fw_next_word(&cursor, &a) &&
             fw_next_word(&cursor, &b)) {
    status = drv->change_password(a, AsciiStrLen(a), b, AsciiStrLen(b));
    AsciiPrint("fwtool: drv %a status=0x%x\n", op, status);
  } else if (fw_words_equal(op, "get_object_id")) {
    // The driver is offered 16 characters and the zeroed array has one more, so an id that uses
    // the full length is still terminated when printed.
    CHAR8 id[VYR_OBJECT_ID_SIZE + 1];
    SetMem(id, sizeof(id), 0);
    status = drv->get_object_id(id, VYR_OBJECT_ID_SIZE);
    AsciiPrint("fwtool: drv %a status=0x%x object_id=\"%a\"\n", op, status, id);
  } else if (fw_words_equal(op, "check_recovery_code") && fw_next_word(&cursor, &a) &&
             fw_next_word(&cursor, &b)) {
    status = drv->check_recovery_code(a, AsciiStrLen(a), b, AsciiStrLen(b));
    AsciiPrint("fwtool: drv %a status=0x%x\n", op, status);
  } else if (fw_words_equal(op, "reset_password") && fw_next_word(&cursor, &a) &&
             fw_next_word(&cursor, &b) && fw_next_word(&cursor, &c)) {
    status = drv->reset_password(a, AsciiStrLen(a), b, AsciiStrLen(b), c, AsciiStrLen(c));
    AsciiPrint("fwtool: drv %a status=0x%x\n", op, status);
  } else if (fw_words_equal(op, "notify_os_boot")) {
    status = drv->notify_os_boot();
    AsciiPrint("fwtool: drv %a status=0x%x\n", op, status);
  } else if (fw_words_equal(op, "rescue_volume_get_list")) {
    RESCUE_VOLUME *list = nullptr;
    UINT32 count = 0;
    status = drv->rescue_volume_get_list(&list, &count);
    AsciiPrint("fwtool: drv %a status=0x%x count=%u\n", op, status, count);
    if (!EFI_ERROR(status)) {
      for (UINT32 i = 0; i < count; i++) {
        print_volume(&list[i]);
      }
      // The list is pool memory the driver handed over, and it is released here after a successful
      // call.
      FreePool(list);
    }
  } else if (fw_words_equal(op, "rescue_volume_set") || fw_words_equal(op, "rescue_volume_remove")) {
    UINT8 volume_id[VYR_VOLUME_ID_SIZE];
    UINT64 offset = 0;
    if (!volume_address(&cursor, volume_id, &offset)) {
      AsciiPrint("fwtool: drv %a needs VOLUME_ID OFFSET\n", op);
      return;
    }
    status = fw_words_equal(op, "rescue_volume_set") ? drv->rescue_volume_set(volume_id, offset)
                                                     : drv->rescue_volume_remove(volume_id, offset);
    AsciiPrint("fwtool: drv %a status=0x%x\n", op, status);
  } else if (fw_words_equal(op, "rescue_volume_decrypt_next_mb")) {
    UINT64 steps = 1;
    // No count means one step, while a word that is not a number, or is 0, is refused. As quiet is
    // looked for in second place, it needs a count in front of it.
    if (fw_next_word(&cursor, &a) && (!fw_parse_number(a, &steps) || steps == 0)) {
      AsciiPrint("fwtool: drv %a needs a step count\n", op);
      return;
    }
    const BOOLEAN quiet = fw_next_word(&cursor, &b) && fw_words_equal(b, "quiet");
    UINT32 progress = 0;
    BOOLEAN done = FALSE;
    UINT64 made = 0;
    while (made < steps) {
      status = drv->rescue_volume_decrypt_next_mb(&progress, &done);
      made++;
      // With "5 quiet" and a volume that needs more steps, the first four answers are silent and
      // the fifth is printed. An error or the end of the volume is printed whenever it comes, and
      // also ends the loop.
      if (!quiet || EFI_ERROR(status) || done || made == steps) {
        AsciiPrint("fwtool: drv %a status=0x%x progress=%u done=%u\n", op, status, progress,
                   (UINT32)done);
      }
      if (EFI_ERROR(status) || done) {
        break;
      }
    }
  } else {
    AsciiPrint("fwtool: drv %a: unknown operation or missing arguments\n", op);
  }
}

// The optional second word names a global variable, such as a boot entry, whose raw data becomes
// the image's load options. When that variable cannot be read the image is not started, and the
// status tells why.
static void command_start(CHAR8 *cursor)
{
  CHAR8 *path_word = nullptr, *options_word = nullptr;
  if (!fw_next_word(&cursor, &path_word)) {
    AsciiPrint("fwtool: start needs a path\n");
    return;
  }
  EFI_HANDLE image = nullptr;
  EFI_STATUS status = load_image(path_word, &image);
  if (!EFI_ERROR(status) && fw_next_word(&cursor, &options_word)) {
    CHAR16 name[VARIABLE_NAME_CHARS];
    UINT8 *options = nullptr;
    UINTN size = 0;
    UINT32 attributes = 0;
    EFI_LOADED_IMAGE_PROTOCOL *loaded = nullptr;
    status = variable_name(options_word, name) ? read_variable(name, &options, &size, &attributes)
                                               : EFI_INVALID_PARAMETER;
    // The image's own protocol record is where it will look for its options, so they must be in
    // place before StartImage runs it.
    if (!EFI_ERROR(status)) {
      status = gBS->HandleProtocol(image, &gEfiLoadedImageProtocolGuid,
                                   reinterpret_cast<VOID **>(&loaded));
    }
    if (!EFI_ERROR(status)) {
      // Handed to the image for good, as a boot manager does.
      loaded->LoadOptions = options;
      loaded->LoadOptionsSize = (UINT32)size;
    } else if (options != nullptr) {
      // The image did not take the buffer over, so it still belongs to this function.
      FreePool(options);
    }
  }
  if (!EFI_ERROR(status)) {
    status = gBS->StartImage(image, nullptr, nullptr);
  }
  print_status("start", path_word, status);
}

// Reports the codes as the firmware delivers them, so a test that sends keys from outside can
// check what arrives. A count of 0 is refused.
static void command_keys(CHAR8 *cursor)
{
  CHAR8 *word = nullptr;
  UINT64 count = 0;
  if (!fw_next_word(&cursor, &word) || !fw_parse_number(word, &count) || count == 0) {
    AsciiPrint("fwtool: keys needs a count\n");
    return;
  }
  // The line tells the test that the keys can come now.
  AsciiPrint("fwtool: reading %u keys\n", (UINT32)count);
  for (UINT64 i = 0; i < count; i++) {
    UINTN index = 0;
    EFI_INPUT_KEY key;
    EFI_STATUS status = gBS->WaitForEvent(1, &gST->ConIn->WaitForKey, &index);
    if (!EFI_ERROR(status)) {
      status = gST->ConIn->ReadKeyStroke(gST->ConIn, &key);
    }
    // The wait can end without a complete key to read. Such a round must not count, so i steps
    // back; at 0 it wraps round, and the loop's increment brings it back to 0.
    if (status == EFI_NOT_READY) {
      i--;
      continue;
    }
    if (EFI_ERROR(status)) {
      AsciiPrint("fwtool: key status=0x%x\n", status);
      return;
    }
    AsciiPrint("fwtool: key scan=0x%04x char=0x%04x\n", key.ScanCode, key.UnicodeChar);
  }
}

// PK and KEK are global variables, db is the image security database's.
// In setup mode the firmware takes db and KEK as given and PK signed by
// itself; with PK written it leaves setup mode.
static void command_enroll(CHAR8 *cursor)
{
  CHAR8 *name_word = nullptr, *file_word = nullptr;
  CHAR16 name[VARIABLE_NAME_CHARS];
  CHAR16 path[FW_PATH_CHARS];
  // Doubles as the sign that a known name was read: while it is null, the test below stops before
  // name_word is used.
  const EFI_GUID *guid = nullptr;
  if (fw_next_word(&cursor, &name_word)) {
    if (fw_words_equal(name_word, "PK") || fw_words_equal(name_word, "KEK")) {
      guid = &gEfiGlobalVariableGuid;
    } else if (fw_words_equal(name_word, "db") || fw_words_equal(name_word, "dbx")) {
      guid = &gEfiImageSecurityDatabaseGuid;
    }
  }
  if (guid == nullptr || !variable_name(name_word, name) || !fw_next_word(&cursor, &file_word) ||
      !fw_ascii_path(file_word, path)) {
    AsciiPrint("fwtool: enroll needs PK, KEK, db or dbx and a file\n");
    return;
  }
  EFI_FILE_PROTOCOL *root = nullptr;
  EFI_HANDLE device = nullptr;
  CHAR8 *data = nullptr;
  UINTN size = 0;
  // The file comes from the tool's own volume; unlike load-driver and start, this command does not
  // take the esp: prefix.
  EFI_STATUS status = fw_open_image_volume(own_image, &root, &device);
  if (!EFI_ERROR(status)) {
    status = fw_read_file(root, path, &data, &size);
    root->Close(root);
  }
  if (!EFI_ERROR(status)) {
    // The data must begin with the authentication header this attribute calls for, which is why
    // the file is handed over whole. Its size leaves out the terminator that fw_read_file adds.
    status = gRT->SetVariable(name, const_cast<EFI_GUID *>(guid),
                              NV_BS_RT | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS,
                              size, data);
    FreePool(data);
  }
  print_status("enroll", name_word, status);
}

// Runs one line and returns nothing: a failed command prints its message and the script goes on.
// The cursor is a copy that stands behind the command word, ready for the command's own arguments.
static void run_line(CHAR8 *cursor, UINTN number)
{
  CHAR8 *command = nullptr;
  // Blank lines and lines that start with # have no word and pass silently.
  if (!fw_next_word(&cursor, &command)) {
    return;
  }
  if (fw_words_equal(command, "dump")) {
    command_dump();
  } else if (fw_words_equal(command, "get")) {
    CHAR8 *word = nullptr;
    CHAR16 name[VARIABLE_NAME_CHARS];
    if (fw_next_word(&cursor, &word) && variable_name(word, name)) {
      show_variable(name);
    } else {
      AsciiPrint("fwtool: get needs NAME\n");
    }
  } else if (fw_words_equal(command, "set")) {
    command_set(cursor);
  } else if (fw_words_equal(command, "delete")) {
    command_delete(cursor);
  } else if (fw_words_equal(command, "prepend-bootorder")) {
    command_prepend_bootorder(cursor);
  } else if (fw_words_equal(command, "bootnext-current")) {
    command_bootnext_current();
  } else if (fw_words_equal(command, "load-driver")) {
    command_load_driver(cursor);
  } else if (fw_words_equal(command, "drv")) {
    command_drv(cursor);
  } else if (fw_words_equal(command, "start")) {
    command_start(cursor);
  } else if (fw_words_equal(command, "keys")) {
    command_keys(cursor);
  } else if (fw_words_equal(command, "enroll")) {
    command_enroll(cursor);
  } else if (fw_words_equal(command, "echo")) {
    AsciiPrint("fwtool:");
    CHAR8 *word = nullptr;
    // The words are printed with one blank between them, whatever the script had, and a word that
    // starts with # ends the text.
    while (fw_next_word(&cursor, &word)) {
      AsciiPrint(" %a", word);
    }
    AsciiPrint("\n");
  } else {
    AsciiPrint("fwtool: line %u: unknown command %a\n", (UINT32)number, command);
  }
}

extern "C" EFI_STATUS EFIAPI fwtool_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table)
{
  (void)system_table;
  // The firmware starts a boot option with a five-minute watchdog running. A timeout of 0 turns it
  // off, as waiting for keys or decrypting a volume may take longer and the reset would cut the
  // test short.
  gBS->SetWatchdogTimer(0, 0, 0, nullptr);
  own_image = image;
  EFI_FILE_PROTOCOL *root = nullptr;
  CHAR8 *script = nullptr;
  UINTN size = 0;
  EFI_STATUS status = fw_open_image_volume(image, &root, &own_device);
  if (!EFI_ERROR(status)) {
    status = fw_read_file(root, SCRIPT_PATH, &script, &size);
    root->Close(root);
  }
  if (EFI_ERROR(status)) {
    AsciiPrint("fwtool: cannot read \\fwtool.txt 0x%x\n", status);
  } else {
    AsciiPrint("fwtool: start\n");
    CHAR8 *cursor = script, *line = nullptr;
    // Counting starts at 1 and includes blank lines, so the number in a message is the line in the
    // script file.
    for (UINTN number = 1; fw_next_line(&cursor, &line); number++) {
      run_line(line, number);
    }
    // Freed after the last line, because the lines and words the commands work with lie inside
    // this buffer.
    FreePool(script);
  }
  // Printed even when the script could not be read, so a test waiting for the end of the output
  // always finds this line once control gets here.
  AsciiPrint("fwtool: done\n");
  // A reset does not come back, so the return below matters only to the function's signature.
  gRT->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}
