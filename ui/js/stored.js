// The settings as last read or saved: the drop zone's hint, the guidance and the watched
// folder's switch follow them (each follows with followStoredSettings).
let stored = null;
const followers = [];

// The settings record, or null while none could be read.
export function storedSettings() {
  return stored;
}

export function setStoredSettings(settings) {
  stored = settings;
  for (const follow of followers) {
    follow(stored);
  }
}

export function followStoredSettings(follow) {
  followers.push(follow);
}
