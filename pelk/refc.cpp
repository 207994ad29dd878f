/*
 * Out-of-line throwers for refc_obj's null-object and empty-get failures.
 */
#include "pelk/refc.h"

#include "pelk/exception.h"

namespace pelk {

void throw_null_object() { throw 1; }

void throw_empty_get() { throw error_in("get"); }

} // namespace pelk
