// The window shell's page bridge (Init, backend, Store) as the components
// use it. The globals are looked up on every use, not at import time, so a
// page or a test can install its bridge after this module has loaded.

export function Init(start) {
  window.Init(start);
}

function call(operation, ...args) {
  return window.backend.Launcher[operation](...args);
}

export const Launcher = {
  GetState: () => call('GetState'),
  Login: (serverAddress) => call('Login', serverAddress),
  CancelLogin: () => call('CancelLogin'),
  LoginWithCredentials: (serverAddress, userName, apiKey) =>
    call('LoginWithCredentials', serverAddress, userName, apiKey),
  Logout: () => call('Logout'),
  Run: () => call('Run'),
};

// Calls callback(value) for every value the back end sets on the named store
// from now on; returns the function that ends the subscription.
export function subscribe(storeName, callback) {
  return window.Store.New(storeName).subscribe(callback);
}
