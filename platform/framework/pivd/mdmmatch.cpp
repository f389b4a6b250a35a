// Look-ups by field value: "the next instance of O under P whose fields equal V", answered
// from the store's field index in one round trip.
#include "mdmrequest.h"
#include "orv_match.h"
#include "mdmservice.h"

using namespace orvwire;

namespace pivd {

namespace {

// A string that must be there (a null one is refused), bounded by what a field holds.
bool readText(Reader &r, std::string &out)
{
  UINT32 n = r.u32();
  if (!r.ok() || n > kMaxString || n > r.left())
    return false;
  out.resize(n);
  return n == 0 || r.get(&out[0], n);
}

}  // namespace

bool decodeMatchRequest(Reader &r, MdmRequest &q)
{
  q.oid = r.u16();
  r.stack(&q.parent);
  r.stack(&q.iid);
  q.flags = r.u32();
  UINT8 n = r.u8();
  if (!r.ok() || n == 0 || n > ORV_MAX_FIELD_MATCHES)
    return false;
  for (UINT8 i = 0; i < n; i++) {
    FieldMatch m;
    if (!readText(r, m.field))
      return false;
    m.mode = r.u8();
    if (!r.ok() || (m.mode & ~OFM_NOCASE) || !readText(r, m.value))
      return false;
    q.matches.push_back(std::move(m));
  }
  return true;
}

void MdmService::opMatch(MdmClient &c, MdmRequest &q)
{
  OrvRet ret = ORVRET_SUCCESS;
  const void *rec = store_.nextMatch(q.oid, q.parent, q.iid, q.matches, ret);
  replyNext(c, MDM_MATCH, q.iid, rec, ret);
}

}  // namespace pivd
