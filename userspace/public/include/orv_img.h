/* Where the image calls of orv_dal.h keep their files (under the root). */
#ifndef ORV_IMG_H
#define ORV_IMG_H

/* The public key images must be signed with: 64 hex digits on one line. */
#define ORV_IMG_PUBLIC_KEY_FILE "/etc/orv/img/public.key"
/* The flash stand-in: active.img, and previous.img as the fallback slot. */
#define ORV_IMG_FLASH_DIR "/flash/img"

#endif
