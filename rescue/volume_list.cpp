/*
 * Shows the driver's volumes as a numbered table and turns the number typed into a volume id and
 * offset. Each cell is first formatted into its own small buffer, so that print_row can pad the
 * columns to fixed widths. select_volume repeats table and prompt until a listed number is typed
 * or reading the number fails.
 */
#include "rescue/volume_list.h"

#include "ui/key_input.h"
#include "ui/line_editors.h"

#define ROWS_PER_PAGE 20
#define CELL_UNITS    32   // the widest cell, a 64-bit size in MB, needs 23

// EFIAPI: on X64, VA_LIST is the firmware's (Microsoft ABI) list, which only
// a function of that calling convention can start.
static void EFIAPI format_cell(CHAR16 *cell, const CHAR16 *format, ...)
{
  VA_LIST args;
  VA_START(args, format);
  UnicodeVSPrint(cell, CELL_UNITS * sizeof(CHAR16), format, args);
  VA_END(args);
}

// The names are padded to eight characters to keep the columns after them aligned. Any value other
// than 1 and 2 gets the last name.
static const CHAR16 *algorithm_cell(UINT8 algorithm)
{
  switch (algorithm) {
    case 1:
      return STR16("VYR-AES ");
    case 2:
      return STR16("VYR-GOST");
    default:
      return STR16("GRV     ");
  }
}

static void print_row(UINT32 number, const RESCUE_VOLUME *volume)
{
  CHAR16 letter[CELL_UNITS];
  CHAR16 progress[CELL_UNITS];
  CHAR16 offset[CELL_UNITS];
  CHAR16 size[CELL_UNITS];

  if (volume->letter == 0) {
    format_cell(letter, STR16("--"));
  } else {
    format_cell(letter, STR16("%c:"), static_cast<UINTN>(volume->letter));
  }
  // Progress counts hundredths of a percent: 4205 gives 42.05%, and 10000 gives 100.00%, which
  // just fills the seven-character column.
  format_cell(progress, STR16("%d.%02d%%"), volume->progress / 100, volume->progress % 100);
  // A shift by 20 turns bytes into whole megabytes, rounding down: 1572864 bytes show as 1MB.
  format_cell(offset, STR16("%lldMB"), RShiftU64(volume->offset, 20));
  // Algorithm 3 volumes have no size worth showing.
  if (volume->algorithm == 3) {
    format_cell(size, STR16("----      "));
  } else {
    format_cell(size, STR16("%lldMB"), RShiftU64(volume->size, 20));
  }
  // The first two id bytes, low byte first: 34 12 in memory prints as 1234.
  const UINT16 hdd_id = static_cast<UINT16>(volume->volume_id[0] | (volume->volume_id[1] << 8));

  AsciiPrint("[%d]  %s      %s     %s   %-7s   %04X    %-10s %-10s %s\n", number, letter,
             volume->system != 0 ? STR16("yes") : STR16("no "), algorithm_cell(volume->algorithm),
             progress, static_cast<UINTN>(hdd_id), offset, size,
             volume->found != 0 ? STR16("yes") : STR16("no "));
}

EFI_STATUS select_volume(const CHAR16 *title, const RESCUE_VOLUME *list, UINT32 count,
                         UINT8 *volume_id, UINT64 *offset, BOOLEAN *found)
{
  // The driver's count is taken modulo 256.
  const UINT32 rows = count & 0xFF;
  const UINT32 max_digits = rows <= 9 ? 1 : 2;

  for (;;) {
    AsciiPrint("\n------------------------ %s --------------------------------\n", title);
    AsciiPrint("     letter  system  algorithm  progress  hdd_id  offset     size       found\n");
    for (UINT32 r = 1; r <= rows; r++) {
      print_row(r, &list[r - 1]);
      // Pauses after rows 20, 40 and so on, before further rows scroll the earlier ones away.
      if (r % ROWS_PER_PAGE == 0) {
        wait_any_key();
      }
    }
    AsciiPrint("-----------------------------------------------------------------------------\n");
    AsciiPrint("Type 1..%d to select option (or press ESC to cancel): ", rows);

    UINT64 choice;
    EFI_STATUS status = read_number(max_digits, &choice);
    if (EFI_ERROR(status)) {
      return status;
    }
    // The range is tested on the 64-bit number before it is narrowed. Zero or a number past the
    // last row draws the table again; with no rows, no number is accepted.
    if (choice >= 1 && choice <= rows) {
      const RESCUE_VOLUME *chosen = &list[static_cast<UINT32>(choice) - 1];
      CopyMem(volume_id, chosen->volume_id, VYR_VOLUME_ID_SIZE);
      *offset = chosen->offset;
      if (found != NULL) {
        *found = chosen->found;
      }
      return EFI_SUCCESS;
    }
  }
}
