/*
 * Writes a permission value as a label line followed by either a NONE line or one line of four
 * fixed-width words. Each line goes through the dump macro, so it follows the caller's level and
 * module shift.
 */
#include "hwmem/dump_permission.h"

namespace {

const char* kx7350_permission_word(uint32_t permission, uint32_t bit, const char* word) {
    return (permission & bit) ? word : "      ";
}

}  // namespace

void kx7350_dump_permission(per_device* pdev, uint32_t per_open_index, uint32_t permission, const char* label,
                            uint32_t level, uint32_t shift) {
    KX7350_DUMP_LOG(level, shift, "%s\n", label);
    // Only zero gets the NONE line. A value with only bits above 3 set still takes the four-word
    // line, all blanks.
    if (permission == 0) {
        KX7350_DUMP_LOG(level, shift, "\t\tNONE\n");
        return;
    }
    KX7350_DUMP_LOG(level, shift, "\t\t%s %s %s %s\n", kx7350_permission_word(permission, 1, "READ  "),
                    kx7350_permission_word(permission, 2, "WRITE "), kx7350_permission_word(permission, 4, "SHARE "),
                    kx7350_permission_word(permission, 8, "RESIZE"));
}
