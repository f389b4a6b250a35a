// One codec per field type, used wherever a field is encoded, decoded, copied, freed, shown or
// parsed (the wire, liborv's object calls, pivd's store, orvctl): the one place that switches
// on a field's type.
#pragma once

#include "orv_mdm.h"
#include "orv_wire.h"

#include <stddef.h>

namespace orvwire {

struct FieldCodec {
  MdmFieldType type;
  const char *name;
  bool text;  // a string the store quotes (and may seal); the others are literals
  void (*encode)(Writer &w, const void *field);
  // Reads into a cleared field; false when the input is damaged.
  bool (*decode)(Reader &r, void *field);
  // Gives back what the field owns and leaves it empty (0, false, null).
  void (*clear)(void *field);
  // dst (cleared) gets its own copy of src; false when out of memory.
  bool (*copy)(void *dst, const void *src);
  // Text as shown (orvctl, getFieldText); a null string is shown empty.
  void (*format)(char *buf, size_t size, const void *field);
  // Text as given (orvctl set, setFieldText, a number or a truth value in a JSON file).
  OrvRet (*parse)(const char *text, void *field);
  // JSON: the literal of a number or truth value; null for strings, which the store writes
  // itself (sealing, quoting).
  void (*json)(char *buf, size_t size, const void *field);
  bool (*isNull)(const void *field);
};

// The codec of a field type; null for a type no table has.
const FieldCodec *fieldCodec(MdmFieldType type);
inline const FieldCodec *fieldCodec(const MdmFieldInfo &f) { return fieldCodec((MdmFieldType)f.type); }
inline void *fieldAt(void *rec, const MdmFieldInfo &f) { return (char *)rec + f.offset; }
inline const void *fieldAt(const void *rec, const MdmFieldInfo &f) { return (const char *)rec + f.offset; }

}  // namespace orvwire
