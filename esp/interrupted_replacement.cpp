#include "esp/interrupted_replacement.h"

#include "esp/esp_paths.h"
#include "esp/file_primitives.h"

// Two failures in a row, or a power cut between the two renames of a
// replacement, leave the old file only under the aside name.
void put_right_interrupted_replacements(EFI_FILE_PROTOCOL *root)
{
  const CHAR16 *const paths[] = ESP_START_FILES;
  for (const CHAR16 *path : paths) {
    BOOLEAN put_back = FALSE;
    if (!EFI_ERROR(file_put_back_aside(root, path, &put_back)) && put_back) {
      AsciiPrint("File %s put back after an interrupted replacement\n", path);
    }
  }
}
