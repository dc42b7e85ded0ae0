/* Result codes of the telvo API. Every operation returns one: 0 for success, a platform
 * error number for failures the platform reports, or one of the system's own codes
 * 0xE00000xx, which pass from the driver to the caller unchanged. canFormatError turns
 * a code into its name or message. */
#ifndef TELVO_RESULT_H
#define TELVO_RESULT_H

#define TELVO_SUCCESS 0x00000000u
#define TELVO_RX_TIMEOUT 0xE0000001u
#define TELVO_TX_TIMEOUT 0xE0000002u
#define TELVO_TX_ERROR 0xE0000004u
#define TELVO_CONTR_OFF_BUS 0xE0000005u
#define TELVO_CONTR_BUSY 0xE0000006u
#define TELVO_CONTR_WARN 0xE0000007u
#define TELVO_NO_ID_ENABLED 0xE0000009u       /* not from this driver: a read without identifiers times out */
#define TELVO_ID_ALREADY_ENABLED 0xE000000Au  /* transmit objects; canIdAdd of an enabled identifier gives 0 */
#define TELVO_ID_NOT_ENABLED 0xE000000Bu      /* transmit objects; canIdDelete of one not enabled gives 0 */
#define TELVO_INVALID_FIRMWARE 0xE000000Du
#define TELVO_MESSAGE_LOST 0xE000000Eu
#define TELVO_INVALID_PARAMETER 0x00000057u   /* platform error 87 */
#define TELVO_INVALID_HANDLE 0x00000006u      /* platform error 6 */
#define TELVO_NET_NOT_FOUND 0x00000002u       /* platform error 2 */
#define TELVO_IO_INCOMPLETE 0x000003E4u       /* platform error 996 */
#define TELVO_IO_PENDING 0x000003E5u          /* platform error 997 */
#define TELVO_INVALID_HARDWARE 0xE000000Fu
#define TELVO_PENDING_WRITE 0xE0000010u
#define TELVO_PENDING_READ 0xE0000011u
#define TELVO_INVALID_DRIVER 0xE0000012u
#define TELVO_CONTR_ERR_PASSIVE 0xE0000016u
#define TELVO_OPERATION_ABORTED 0x000003E3u   /* platform error 995 */
#define TELVO_WRONG_DEVICE_STATE 0x00000015u  /* platform error 21 */
#define TELVO_INSUFFICIENT_RESOURCES 0x000005AAu /* platform error 1450 */
#define TELVO_HANDLE_FORCED_CLOSE 0x00000026u /* platform error 38 */
#define TELVO_NOT_IMPLEMENTED 0x00000001u     /* platform error 1 */
#define TELVO_NOT_SUPPORTED 0x00000032u       /* platform error 50 */
#define TELVO_SOCK_CONN_TIMEOUT 0xE0000080u
#define TELVO_SOCK_CMD_TIMEOUT 0xE0000081u
#define TELVO_SOCK_HOST_NOT_FOUND 0xE0000082u
#define TELVO_ERROR_NO_BAUDRATE 0xE0000017u   /* no bit rate; for a CAN FD frame also: no data-phase rate */
#define TELVO_ERROR_LOM 0xE0000018u
#define TELVO_NO_CAN_CAPABILITY 0xE0000019u
#define TELVO_NO_LIN_CAPABILITY 0xE000001Au
#define TELVO_UNKNOWN 0xFFFFFFFFu             /* stands for every code without a name */

/* canFormatError types */
#define TELVO_FORMAT_MESSAGE 0u
#define TELVO_FORMAT_NAME 1u

#endif /* TELVO_RESULT_H */
