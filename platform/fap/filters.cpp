// Filter programs, assembled by hand: both are a dozen instructions.
#include "filters.h"

#include "flow.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <stddef.h>

namespace fap {

namespace {

// Builds instruction lists in memory and leaves attaching or loading them to the caller. The
// classic filters carry jump distances counted by hand, while the eBPF counter notes its failing
// checks in Asm and fills in their distances once the drop position is known. Packet loads yield
// host order, so addresses are converted before comparison and ports are used as they are.
sock_filter stmt(uint16_t code, uint32_t k) { return sock_filter{code, 0, 0, k}; }
sock_filter jump(uint16_t code, uint32_t k, uint8_t jt, uint8_t jf) { return sock_filter{code, jt, jf, k}; }

bpf_insn insn(uint8_t code, uint8_t dst, uint8_t src, int16_t off, int32_t imm)
{
  bpf_insn i{};
  i.code = code;
  i.dst_reg = dst & 0xf;
  i.src_reg = src & 0xf;
  i.off = off;
  i.imm = imm;
  return i;
}

// Assembles eBPF with forward jumps to one "drop" label at the end.
struct Asm {
  std::vector<bpf_insn> code;
  std::vector<size_t> toDrop;
  void emit(bpf_insn i) { code.push_back(i); }
  void jumpToDrop(uint8_t op, uint8_t reg, int32_t imm)
  {
    // The index is noted before the jump is appended, so it names the jump itself; the offset of 0
    // is a placeholder until placeDrop.
    toDrop.push_back(code.size());
    // A 32-bit compare, because a 64-bit one would sign-extend the constant: an address whose
    // first byte is 128 or more would then never equal the loaded word.
    emit(insn(BPF_JMP32 | op | BPF_K, reg, 0, 0, imm));
  }
  // Compares the full register, as a pointer needs.
  void jumpToDrop64(uint8_t op, uint8_t reg, int32_t imm)
  {
    toDrop.push_back(code.size());
    emit(insn(BPF_JMP | op | BPF_K, reg, 0, 0, imm));
  }
  // Call once, after the last check and right before the drop code. Offsets count from the
  // following instruction: a jump at 10 to a drop at 40 gets 29.
  void placeDrop()
  {
    for (size_t at : toDrop)
      code[at].off = (int16_t)(code.size() - at - 1);
  }
};

}  // namespace

// The drop sits at index 16, so the test at index 1 jumps 14 and the one at 14 jumps 1; an
// inserted instruction changes every distance that crosses it. Accepting returns 256, the number
// of bytes kept.
std::vector<sock_filter> filter_startWatch(uint16_t ownPort, uint32_t peerAddr, uint16_t peerPort)
{
  // Every check jumps forward to the last instruction (drop) when it fails.
  std::vector<sock_filter> f = {
      stmt(BPF_LD | BPF_H | BPF_ABS, (uint32_t)(SKF_AD_OFF + SKF_AD_PROTOCOL)),
      jump(BPF_JMP | BPF_JEQ | BPF_K, 0x0800, 0, 14),
      stmt(BPF_LD | BPF_B | BPF_ABS, (uint32_t)(SKF_AD_OFF + SKF_AD_PKTTYPE)),
      jump(BPF_JMP | BPF_JEQ | BPF_K, PACKET_OUTGOING, 0, 12),
      stmt(BPF_LD | BPF_B | BPF_ABS, 9),
      jump(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, 0, 10),
      stmt(BPF_LD | BPF_H | BPF_ABS, 6),
      jump(BPF_JMP | BPF_JSET | BPF_K, 0x1fff, 8, 0),
      stmt(BPF_LD | BPF_W | BPF_ABS, 16),
      jump(BPF_JMP | BPF_JEQ | BPF_K, ntohl(peerAddr), 0, 6),
      stmt(BPF_LDX | BPF_B | BPF_MSH, 0),
      stmt(BPF_LD | BPF_H | BPF_IND, 0),
      jump(BPF_JMP | BPF_JEQ | BPF_K, ownPort, 0, 3),
      stmt(BPF_LD | BPF_H | BPF_IND, 2),
      jump(BPF_JMP | BPF_JEQ | BPF_K, peerPort, 0, 1),
      stmt(BPF_RET | BPF_K, 256),
      stmt(BPF_RET | BPF_K, 0),
  };
  return f;
}

std::vector<sock_filter> filter_dropAll() { return {stmt(BPF_RET | BPF_K, 0)}; }

std::vector<bpf_insn> filter_flowCounter(int mapFd, uint32_t peerAddr, uint16_t peerPort, uint16_t ownPort)
{
  Asm a;
  // r6 = ctx (the legacy packet loads need it there); r7 = IP header length.
  a.emit(insn(BPF_ALU64 | BPF_MOV | BPF_X, 6, 1, 0, 0));
  // The low four bits give the header length in 32-bit words: 0x45 gives 5, shifted to 20 bytes.
  // It is kept in r7 because packet loads and calls clobber r0 to r5.
  a.emit(insn(BPF_LD | BPF_ABS | BPF_B, 0, 0, 0, 0));
  a.emit(insn(BPF_ALU64 | BPF_AND | BPF_K, 0, 0, 0, 0x0f));
  a.emit(insn(BPF_ALU64 | BPF_LSH | BPF_K, 0, 0, 0, 2));
  a.emit(insn(BPF_ALU64 | BPF_MOV | BPF_X, 7, 0, 0, 0));
  // A zero peer address leaves this check out, so any source with the right ports and tag counts.
  if (peerAddr != 0) {
    a.emit(insn(BPF_LD | BPF_ABS | BPF_W, 0, 0, 0, 12));
    a.jumpToDrop(BPF_JNE, 0, (int32_t)ntohl(peerAddr));
  }
  a.emit(insn(BPF_LD | BPF_IND | BPF_H, 0, 7, 0, 0));
  a.jumpToDrop(BPF_JNE, 0, peerPort);
  a.emit(insn(BPF_LD | BPF_IND | BPF_H, 0, 7, 0, 2));
  a.jumpToDrop(BPF_JNE, 0, ownPort);
  a.emit(insn(BPF_LD | BPF_IND | BPF_W, 0, 7, 0, 8));
  a.jumpToDrop(BPF_JNE, 0, (int32_t)kFlowTag);
  // r8 = payload bytes = skb->len - IP header - UDP header
  a.emit(insn(BPF_LDX | BPF_MEM | BPF_W, 8, 6, 0, (int32_t)offsetof(__sk_buff, len)));
  a.emit(insn(BPF_ALU64 | BPF_SUB | BPF_X, 8, 7, 0, 0));
  a.emit(insn(BPF_ALU64 | BPF_SUB | BPF_K, 8, 0, 0, (int32_t)kUdpHeader));
  // value = map[0]
  a.emit(insn(BPF_ST | BPF_MEM | BPF_W, 10, 0, -4, 0));
  a.emit(insn(BPF_ALU64 | BPF_MOV | BPF_X, 2, 10, 0, 0));
  a.emit(insn(BPF_ALU64 | BPF_ADD | BPF_K, 2, 0, 0, -4));
  // Loading a map takes two instruction slots, and the zero one must follow directly.
  a.emit(insn(BPF_LD | BPF_DW | BPF_IMM, 1, BPF_PSEUDO_MAP_FD, 0, mapFd));
  a.emit(insn(0, 0, 0, 0, 0));
  a.emit(insn(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_map_lookup_elem));
  // The verifier rejects the program without this null check, even though key 0 exists.
  a.jumpToDrop64(BPF_JEQ, 0, 0);
  a.emit(insn(BPF_ALU64 | BPF_MOV | BPF_K, 1, 0, 0, 1));
  // Atomic adds, as several CPUs may run the program at once.
  a.emit(insn(BPF_STX | BPF_DW | BPF_ATOMIC, 0, 1, 0, BPF_ADD));
  a.emit(insn(BPF_STX | BPF_DW | BPF_ATOMIC, 0, 8, 8, BPF_ADD));
  a.placeDrop();
  // drop: return 0, so nothing is ever queued on the socket
  a.emit(insn(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 0));
  a.emit(insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0));
  return a.code;
}

}  // namespace fap
