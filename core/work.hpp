#pragma once

// One iteration of the main loop: one scheduler pass, then the exit deadline (set by the
// self-updater after installing a new program file) and the one-time update notice.
void KivoCore_Work();
