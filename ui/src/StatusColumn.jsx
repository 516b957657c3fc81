// The common frame of the updating, launching and failure screens: a column
// as tall as the window, its content centred vertically and stretched to the
// full width, under a centred heading.
export default function StatusColumn({ heading, children }) {
  return (
    <div className="MuiBox-root ui-status-column">
      <div className="MuiTypography-root MuiTypography-h4 MuiTypography-alignCenter ui-h4">{heading}</div>
      {children}
    </div>
  );
}
