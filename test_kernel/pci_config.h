// The PCI configuration space as the kernel finds it: the ECAM window of the device tree's
// generic host bridge, read with the MMU off, one report line per function present.
#pragma once

#include "test_kernel/report.h"

namespace ztk {

// Writes "pci_ecam=<base>" and, for each function on the first buses, "pci.BB.DD.F=<class
// in the high half, command register in the low half>". Nothing without a host bridge in
// the tree (or one whose window lies above 4 GiB).
void report_pci_config(reporter &out, const u8 *tree, u32 tree_size);

} // namespace ztk
