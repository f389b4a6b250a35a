/* ZEK switch driver kit: the interactive command shell. */
#ifndef ZEK_VYT_SHELL_H
#define ZEK_VYT_SHELL_H

#ifdef __cplusplus
extern "C" {
#endif

/* Reads one line after showing prompt; returns buf, or null at end of input. */
typedef char *(*vyt_shell_readline_f)(const char *prompt, char *buf, int size);
/* Receives every output line of the shell (text with its line end). */
typedef int (*vyt_printhook_f)(const char *line);

/* Every shell output line goes through this hook when set, else to standard output. */
extern vyt_printhook_f vyt_printhook;

/* Empties the command table. */
int vyt_shell_init(void);
/* Device commands: help, unit, getreg, setreg, miim. */
int vyt_shell_add_kolo_core_cmds(void);
/* Port and PHY commands: ps, phy, phyinfo, sim. */
int uvo_shell_add_uvo_cmds(void);
/* Unit the commands work on. */
int vyt_shell_unit_set(int unit);
int vyt_shell_unit_get(void);
/* Runs commands read with readline until it reports end of input. */
int vyt_shell(const char *prompt, vyt_shell_readline_f readline);
/* Runs one command line (as the shell does after reading it). */
int vyt_shell_execute(char *line);
/* printf through the print hook. */
int vyt_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif
#endif
