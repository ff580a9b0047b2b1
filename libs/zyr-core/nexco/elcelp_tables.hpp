#pragma once
// The values of the EL-CELP quantizer tables, kept in a unit of their own so that
// measured tables can replace them without any change to the decoder.

#include "zyr-core/nexco/elcelp_codec.hpp"

namespace zyr::nexco::elcelp_tables {

// Fills LSP_CB1, LSP_CB2, LSP_CB3, LSP_CB_CLASS0, SUBFRAME_GAIN_DB and FRAME_ENERGY_DB.
// Leaves GAIN_MODEL alone: the decoder owns it.
void fill_quantizer_tables(ElcelpTables& tables);

}  // namespace zyr::nexco::elcelp_tables
