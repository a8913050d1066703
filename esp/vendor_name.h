// The maker's company name as its files' version resources spell it. The
// image's own version resource (vyr_rescue.rc) and the test of whose a
// loader file is both take it from here, so they cannot drift apart.
// Plain macros only: the resource compiler's preprocessor reads this file.
#ifndef ESP_VENDOR_NAME_H
#define ESP_VENDOR_NAME_H

#define VENDOR_COMPANY_NAME "Tarvex Ltd."

#endif
