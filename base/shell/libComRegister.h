/* Registers the shell commands of the common library. */
#ifndef INC_libComRegister_H
#define INC_libComRegister_H

#ifdef __cplusplus
extern "C" {
#endif

void libComRegister(void);

#ifdef __cplusplus
}
#endif

#endif
