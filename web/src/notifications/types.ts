// The records of desktop notifications shared by the page's sender and its lazily loaded chunk.
import type { DesktopNotification } from "../engine";

export type { DesktopNotification };

/** The three calls of the lazily loaded notification chunk. */
export interface NotificationChannel {
  isPermissionGranted(): Promise<boolean>;
  requestPermission(): Promise<"granted" | "denied" | "default">;
  sendNotification(notification: DesktopNotification): Promise<boolean>;
}
