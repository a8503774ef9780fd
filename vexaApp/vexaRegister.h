/* The application's fast-link shell commands (also callable by name from the boot shell). */
#ifndef INC_vexaRegister_H
#define INC_vexaRegister_H

#ifdef __cplusplus
extern "C" {
#endif

int vexazupaInit(char *ipAddr);
void vexazupaStatus(void);
void vexazupaPVName(char *pvName);
void vexaRegistrar(void);

#ifdef __cplusplus
}
#endif

#endif
