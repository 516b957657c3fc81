// The Material icons the page shows, as inline SVG in the current colour
// (paths from Material UI's icons; see LICENSE.material-ui).

// Each icon is 1em square: the place it is shown in sets its size.
function Icon({ path }) {
  return (
    <svg className="icon" focusable="false" aria-hidden="true" viewBox="0 0 24 24">
      <path d={path} />
    </svg>
  );
}

export const LockOutlinedIcon = () => (
  <Icon
    path={
      'M18 8h-1V6c0-2.76-2.24-5-5-5S7 3.24 7 6v2H6c-1.1 0-2 .9-2 2v10c0 1.1.9 2 2 ' +
      '2h12c1.1 0 2-.9 2-2V10c0-1.1-.9-2-2-2M9 6c0-1.66 1.34-3 3-3s3 1.34 3 3v2H9zm9 ' +
      '14H6V10h12zm-6-3c1.1 0 2-.9 2-2s-.9-2-2-2-2 .9-2 2 .9 2 2 2'
    }
  />
);

export const ErrorOutlineIcon = () => (
  <Icon
    path={
      'M11 15h2v2h-2zm0-8h2v6h-2zm.99-5C6.47 2 2 6.48 2 12s4.47 10 9.99 10C17.52 22 22 ' +
      '17.52 22 12S17.52 2 11.99 2zM12 20c-4.42 0-8-3.58-8-8s3.58-8 8-8 8 3.58 8 8-3.58 ' +
      '8-8 8z'
    }
  />
);

export const SuccessOutlinedIcon = () => (
  <Icon
    path={
      'M20,12A8,8 0 0,1 12,20A8,8 0 0,1 4,12A8,8 0 0,1 12,4C12.76,4 13.5,4.11 14.2, ' +
      '4.31L15.77,2.74C14.61,2.26 13.34,2 12,2A10,10 0 0,0 2,12A10,10 0 0,0 12,22A10,10 ' +
      '0 0, 0 22,12M7.91,10.08L6.5,11.5L11,16L21,6L19.59,4.58L11,13.17L7.91,10.08Z'
    }
  />
);

export const CloseIcon = () => (
  <Icon
    path={
      'M19 6.41L17.59 5 12 10.59 6.41 5 5 6.41 10.59 12 5 17.59 6.41 19 12 13.41 17.59 ' +
      '19 19 17.59 13.41 12z'
    }
  />
);
