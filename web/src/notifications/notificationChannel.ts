// Loaded on the first notification: the page's way to the host's desktop notifications. A Linux
// desktop has no per-program notification permission, so the permission test and request answer
// "granted"; whether a notification server took the notification is the host's answer to the send.
import { createHostPort } from "../host/hostPort";
import type { DesktopNotification, NotificationChannel } from "./types";

export const notificationChannel: NotificationChannel = {
  isPermissionGranted: async () => true,
  requestPermission: async () => "granted",
  sendNotification: async (notification: DesktopNotification) =>
    (await createHostPort().invoke("show_desktop_notification", { title: notification.title, body: notification.body })) === true,
};
