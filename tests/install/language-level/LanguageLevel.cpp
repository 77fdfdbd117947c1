// Built beside an example with the example's flags: fails to compile when
// those flags give a lower C++ level than EXPECTED_CPLUSPLUS.
static_assert(__cplusplus >= EXPECTED_CPLUSPLUS, "not the C++ level this target expects");
